/*
 * Converts protobuf messages to JSON and back through reflection, without knowing any message
 * type. MessageToJson goes through the fields of the descriptor and gets each value from
 * scalarToJson; JsonToMessage goes through the JSON keys and stores each value with setValue. Both
 * helpers call back into these functions for nested messages. The two directions are not exact
 * inverses for bytes: the stored text "p" with its quotes is shown as the string p, and writing
 * that back stores it without quotes.
 */
#include "tools/platform-sim/message_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <string>

namespace kestrune::platformsim {
namespace {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

json bytesToJson(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  // The false argument turns a syntax error into a discarded value instead of an exception.
  // Invalid UTF-8 inside a quoted string is such an error, so those bytes take the replacement
  // path below.
  json parsed = json::parse(bytes, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  // Not JSON: keep it as text, with invalid UTF-8 replaced so the record can
  // always be written out.
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Converts one value: the element at `index` of a repeated field, or the value of a singular one,
// where the index is ignored. Reflection has separate getters for the two and aborts when the
// wrong one is used, hence the choice in each case.
json scalarToJson(const Message& message, const FieldDescriptor& field, int index) {
  const Reflection& r = *message.GetReflection();
  const bool rep = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field);
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r.GetRepeatedEnum(message, &field, index) : r.GetEnum(message, &field))->name();
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text = rep ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      // Text and bytes share one C++ type, so the declared type has to tell them apart. Only bytes
      // are read as JSON; a text field holding 7 stays the string "7".
      if (field.type() == FieldDescriptor::TYPE_BYTES) return bytesToJson(text);
      return text;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // An unset nested message reads as its default instance, so it appears as an object full of
      // defaults and not as null.
      return MessageToJson(rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
  }
  return nullptr;
}

// Sets a singular field, or appends one element to a repeated one. The kind of the JSON value is
// checked before it is taken out, because a mismatched get would throw where callers expect an
// error result.
[[nodiscard]] Result<void> setValue(const json& value, const FieldDescriptor& field, Message& message) {
  const Reflection& r = *message.GetReflection();
  const bool rep = field.is_repeated();
  auto wrong = [&](const char* want) {
    return Unexpected(Errorf("field %s: want %s, got %s", field.name(), want, value.dump()));
  };
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!value.is_boolean()) return wrong("a truth value");
      rep ? r.AddBool(&message, &field, value.get<bool>()) : r.SetBool(&message, &field, value.get<bool>());
      return {};
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      // True for signed and unsigned whole numbers but not for floating-point ones, so 3.0 is
      // refused as well as 1.5.
      if (!value.is_number_integer()) return wrong("an integer");
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        rep ? r.AddInt32(&message, &field, value.get<int32_t>()) : r.SetInt32(&message, &field, value.get<int32_t>());
      } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
        rep ? r.AddInt64(&message, &field, value.get<int64_t>()) : r.SetInt64(&message, &field, value.get<int64_t>());
      } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
        rep ? r.AddUInt32(&message, &field, value.get<uint32_t>())
            : r.SetUInt32(&message, &field, value.get<uint32_t>());
      } else {
        rep ? r.AddUInt64(&message, &field, value.get<uint64_t>())
            : r.SetUInt64(&message, &field, value.get<uint64_t>());
      }
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Whole numbers pass too: 3 is accepted for a double field.
      if (!value.is_number()) return wrong("a number");
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r.AddDouble(&message, &field, value.get<double>()) : r.SetDouble(&message, &field, value.get<double>());
      } else {
        rep ? r.AddFloat(&message, &field, value.get<float>()) : r.SetFloat(&message, &field, value.get<float>());
      }
      return {};
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Accepts the name or the number of an enum value. An unknown name or number finds no
      // descriptor, and anything but a string or integer gives null directly, so one check refuses
      // them all.
      const auto* type = field.enum_type();
      const auto* item = value.is_string()           ? type->FindValueByName(value.get<std::string>())
                         : value.is_number_integer() ? type->FindValueByNumber(value.get<int>())
                                                     : nullptr;
      if (item == nullptr) return wrong("a value of the enum");
      rep ? r.AddEnum(&message, &field, item) : r.SetEnum(&message, &field, item);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text;
      // A string is stored without quotes, so live/1 arrives as just that; to send a JSON string
      // the quotes must be part of the text. Other values are stored as compact JSON.
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        if (value.is_string()) {
          text = value.get<std::string>();
        } else if (!value.is_null()) {
          text = value.dump();
        }
      } else if (value.is_string()) {
        text = value.get<std::string>();
      } else {
        return wrong("a text");
      }
      // In a repeated bytes field a null still adds an element, an empty one.
      rep ? r.AddString(&message, &field, std::move(text)) : r.SetString(&message, &field, std::move(text));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!value.is_object()) return wrong("an object");
      // AddMessage starts a new element, while MutableMessage returns the nested message already
      // there, so its fields that the JSON does not name keep their values.
      Message* inner = rep ? r.AddMessage(&message, &field) : r.MutableMessage(&message, &field);
      return JsonToMessage(value, *inner);
    }
  }
  return wrong("a supported field type");
}
}  // namespace

// Goes by the descriptor's field list rather than by the fields that are set; reflection's list of
// set fields would leave out those at their default.
json MessageToJson(const Message& message) {
  json out = json::object();
  const auto* descriptor = message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& field = *descriptor->field(i);
    if (!field.is_repeated()) {
      out[field.name()] = scalarToJson(message, field, 0);
      continue;
    }
    // Starts as an empty array, so a repeated field without elements is written as [] and not as
    // null.
    json list = json::array();
    for (int n = 0; n < r.FieldSize(message, &field); ++n) {
      list.push_back(scalarToJson(message, field, n));
    }
    out[field.name()] = std::move(list);
  }
  return out;
}

// Stops at the first key or value it refuses. Fields handled before that stay changed, so a
// message should not be used after an error.
Result<void> JsonToMessage(const json& fields, Message& message) {
  if (!fields.is_object()) {
    return Unexpected(
        Errorf("%s: want an object of fields, got %s", message.GetDescriptor()->full_name(), fields.dump()));
  }
  const auto* descriptor = message.GetDescriptor();
  for (const auto& [name, value] : fields.items()) {
    // Looks up the name as written in the proto file, the same one MessageToJson uses for its
    // keys; a camel-case JSON alias is not found.
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (field == nullptr) {
      return Unexpected(Errorf("%s has no field %s", descriptor->full_name(), name));
    }
    if (!field->is_repeated()) {
      if (auto set = setValue(value, *field, message); !set) return set;
      continue;
    }
    if (!value.is_array()) {
      return Unexpected(Errorf("field %s: want a list, got %s", name, value.dump()));
    }
    // Makes a given list replace the old one, since setValue only appends: [1,2] on a field
    // holding [9] leaves [1,2], and [] empties it.
    message.GetReflection()->ClearField(&message, field);
    for (const json& item : value) {
      if (auto set = setValue(item, *field, message); !set) return set;
    }
  }
  return {};
}
}  // namespace kestrune::platformsim
