#include "src/entitys/flow_list.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "src/base/json.h"
#include "src/entitys/wrong_type.h"

namespace kestrune::entitys {
namespace {
using nlohmann::json;

// The members in the order from_json reads them, which decides which one a
// record with several wrong members is refused for.
enum class Kind { kText, kTruth, kObject, kSkippedObject, kObjectList };
struct Member {
  std::string_view key;
  Kind kind;
};
constexpr std::array<Member, 16> kMembers{{
    {"id", Kind::kText},
    {"name", Kind::kText},
    {"flow", Kind::kSkippedObject},
    {"settings", Kind::kObject},
    {"type", Kind::kText},
    {"disable", Kind::kTruth},
    {"isDelete", Kind::kTruth},
    {"invalid", Kind::kTruth},
    {"createTime", Kind::kText},
    {"modifyTime", Kind::kText},
    {"startTime", Kind::kText},
    {"endTime", Kind::kText},
    {"extra", Kind::kSkippedObject},
    {"publishFlow", Kind::kObjectList},
    {"status", Kind::kText},
    {"hasNoPublish", Kind::kTruth},
}};
constexpr int kUnknown = -1;

// The type a member of the kind must have, as a refusal names it.
const char* wantOf(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "string";
    case Kind::kTruth:
      return "bool";
    case Kind::kObjectList:
      return "list of maps";
    default:
      return "map";
  }
}

std::string* textOf(FlowSchema& f, int member) {
  switch (member) {
    case 0:
      return &f.ID;
    case 1:
      return &f.Name;
    case 4:
      return &f.Type;
    case 8:
      return &f.CreateTime;
    case 9:
      return &f.ModifyTime;
    case 10:
      return &f.StartTime;
    case 11:
      return &f.EndTime;
    default:
      return &f.Status;
  }
}

std::optional<bool>* truthOf(FlowSchema& f, int member) {
  switch (member) {
    case 5:
      return &f.Disable;
    case 6:
      return &f.IsDelete;
    case 7:
      return &f.Invalid;
    default:
      return &f.HasNoPublish;
  }
}

// One JSON value as the events deliver it: a scalar, or the start of an object
// or an array.
enum class Token { kNull, kBoolean, kNumber, kString, kObject, kArray };

const char* typeName(Token t) {
  static constexpr std::array<const char*, 6> names{"null", "boolean", "number", "string", "object", "array"};
  return names[static_cast<size_t>(t)];
}

// Builds one value's tree from the events (the settings, the published flow).
class TreeBuilder {
 public:
  void Start(json& root) {
    root_ = &root;
    open_.clear();
  }
  // A scalar or a container's start; true when the value is complete.
  template <class V>
  bool Put(V&& v) {
    json* slot = slot_();
    *slot = std::forward<V>(v);
    if (slot->is_object() || slot->is_array()) open_.push_back(slot);
    return open_.empty();
  }
  void Key(std::string& k) { key_ = std::move(k); }
  bool End() {
    open_.pop_back();
    return open_.empty();
  }
  // Elements of the outermost array are at this depth.
  size_t Depth() const { return open_.size(); }

 private:
  json* slot_() {
    if (open_.empty()) return root_;
    json& top = *open_.back();
    if (top.is_array()) return &top.emplace_back();
    return &top[key_];
  }

  json* root_ = nullptr;
  std::vector<json*> open_;
  std::string key_;
};

class Reader {
 public:
  explicit Reader(std::vector<std::string>* tooDeep) : tooDeepOut_(tooDeep) {}
  // The SAX events of nlohmann::json::sax_parse.
  bool null() { return value(Token::kNull, nullptr); }
  bool boolean(bool v) { return value(Token::kBoolean, v); }
  bool number_integer(json::number_integer_t v) { return value(Token::kNumber, v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(Token::kNumber, v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(Token::kNumber, v); }
  bool string(std::string& v) { return value(Token::kString, v); }
  bool binary(json::binary_t&) { return true; }  // not in JSON text
  bool start_object(std::size_t) { return open(Token::kObject); }
  // `elements`: how many the array holds, or -1 when not known yet.
  bool start_array(std::size_t elements) {
    // The list's records in place from the start: a record is large to move.
    constexpr std::size_t kMostReserved = 1 << 16;
    if (depth_ == 0 && elements != static_cast<std::size_t>(-1)) list_.reserve(std::min(elements, kMostReserved));
    return open(Token::kArray);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (capturing_) {
      builder_.Key(k);
      return true;
    }
    member_ = kUnknown;
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i].key == k) member_ = static_cast<int>(i);
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  // A value just opened is read past: nothing below it changes the result.
  bool Skipping() const { return skip_ > 0; }

  std::vector<FlowSchema> Take() {
    if (refusal_) throw *refusal_;
    return std::move(list_);
  }

 private:
  // A scalar `v` of type `t`.
  template <class V>
  bool value(Token t, const V& v) {
    if (skip_ > 0) return true;
    if (capturing_) {
      if (builder_.Depth() == 1 && elementsAreMaps_ && t != Token::kNull) wrongElement(t);
      if (builder_.Put(v)) capturing_ = false;
      return true;
    }
    switch (depth_) {
      case 0:
        refuseList(t);
        return true;
      case 1:
        if (t == Token::kNull) {
          if (!refusal_) list_.emplace_back();
        } else {
          refuseRecord(t);
        }
        return true;
      default:
        member(t, v);
        return true;
    }
  }

  // A member's scalar value: null empties any member, a text or a truth fills
  // its own kind, anything else is of the wrong type.
  template <class V>
  void member(Token t, const V& v) {
    if (member_ == kUnknown || refusal_) return;
    FlowSchema& f = list_.back();
    wrong_[member_].reset();
    const Kind kind = kMembers[member_].kind;
    if (t == Token::kNull) return empty(f, kind);
    if constexpr (std::is_same_v<V, std::string>) {
      if (kind == Kind::kText) {
        *textOf(f, member_) = v;
        return;
      }
    }
    if constexpr (std::is_same_v<V, bool>) {
      if (kind == Kind::kTruth) {
        *truthOf(f, member_) = v;
        return;
      }
    }
    wrong(t, wantOf(kind));
  }

  void empty(FlowSchema& f, Kind kind) {
    switch (kind) {
      case Kind::kText:
        textOf(f, member_)->clear();
        return;
      case Kind::kTruth:
        truthOf(f, member_)->reset();
        return;
      case Kind::kObject:
        f.Settings = nullptr;
        return;
      case Kind::kObjectList:
        f.PublishFlow = nullptr;
        return;
      case Kind::kSkippedObject:
        return;
    }
  }

  bool open(Token t) {
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ > base::kMaxJsonDepth) {
      // Kept, the value would overflow the stack of the first copy or dump:
      // the record is read past and left out, the rest of the list stands.
      capturing_ = false;
      tooDeep_ = true;
      skip_ = depth_ - 1;
      return true;
    }
    if (capturing_) {
      if (builder_.Depth() == 1 && elementsAreMaps_ && t != Token::kObject) wrongElement(t);
      builder_.Put(t == Token::kObject ? json::object() : json::array());
      return true;
    }
    switch (depth_) {
      case 1:
        if (t == Token::kArray) return true;
        refuseList(t);
        skip_ = 1;
        return true;
      case 2:
        if (t == Token::kObject && !refusal_) {
          list_.emplace_back();
          wrong_ = {};
          return true;
        }
        if (t == Token::kArray) refuseRecord(t);
        skip_ = 1;
        return true;
      default:
        openMember(t);
        return true;
    }
  }

  // A member's value that is an object or an array.
  void openMember(Token t) {
    if (member_ == kUnknown || refusal_) {
      skip_ = 1;
      return;
    }
    FlowSchema& f = list_.back();
    wrong_[member_].reset();
    const Kind kind = kMembers[member_].kind;
    if (kind == Kind::kObject && t == Token::kObject) return capture(f.Settings, json::object(), false);
    if (kind == Kind::kObjectList && t == Token::kArray) return capture(f.PublishFlow, json::array(), true);
    if (kind != Kind::kSkippedObject || t != Token::kObject) wrong(t, wantOf(kind));
    skip_ = 1;
  }

  void capture(json& into, json start, bool elementsAreMaps) {
    builder_.Start(into);
    builder_.Put(std::move(start));
    capturing_ = true;
    elementsAreMaps_ = elementsAreMaps;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      if (skip_ == 0 && depth_ == 1) endRecord();
      return true;
    }
    if (capturing_) {
      if (builder_.End()) capturing_ = false;
      return true;
    }
    if (depth_ == 1) endRecord();
    return true;
  }

  // A record ends: its first wrong member in decoding order refuses the list.
  void endRecord() {
    if (tooDeep_) {
      tooDeep_ = false;
      if (tooDeepOut_ != nullptr) {
        const std::string& id = list_.back().ID;
        tooDeepOut_->push_back(id.empty() ? fmt::format("#{}", list_.size() - 1 + left_) : id);
      }
      list_.pop_back();
      ++left_;
      return;
    }
    if (refusal_) return;
    for (size_t i = 0; i < wrong_.size(); ++i) {
      if (!wrong_[i]) continue;
      const auto& [type, want] = *wrong_[i];
      refuse(WrongTypeText("FlowSchema", kMembers[i].key, type, want));
      return;
    }
  }

  void wrong(Token t, const char* want) { wrong_[member_] = {typeName(t), want}; }
  // The first element of the published flow that is not a map.
  void wrongElement(Token t) {
    if (!wrong_[member_]) wrong(t, "map");
  }
  void refuseRecord(Token t) {
    if (!refusal_) refuse(WrongTypeText("FlowSchema", "", typeName(t), "FlowSchema"));
  }
  void refuseList(Token t) {
    if (!refusal_) refuse(fmt::format("type must be array, but is {}", typeName(t)));
  }
  void refuse(const std::string& text) { refusal_.emplace(json::type_error::create(302, text, nullptr)); }

  std::vector<FlowSchema> list_;
  std::vector<std::string>* tooDeepOut_ = nullptr;
  size_t left_ = 0;  // records left out so far
  bool tooDeep_ = false;
  int depth_ = 0;
  int skip_ = 0;  // > 0 while a value nobody keeps is read past
  int member_ = kUnknown;
  bool capturing_ = false, elementsAreMaps_ = false;
  TreeBuilder builder_;
  std::array<std::optional<std::pair<const char*, const char*>>, kMembers.size()> wrong_{};
  std::optional<json::type_error> refusal_;
};

// Feeds a document simdjson has validated to the reader as nlohmann's parser
// would, in document order, without descending into what the reader reads past
// (a list is mostly drawings).
class Walker {
 public:
  explicit Walker(Reader& reader) : reader_(reader) {}

  void Walk(simdjson::dom::element e) {
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
      case Type::ARRAY: {
        const simdjson::dom::array array = e.get_array().value_unsafe();
        reader_.start_array(array.size());
        if (!reader_.Skipping()) {
          for (simdjson::dom::element child : array) Walk(child);
        }
        reader_.end_array();
        return;
      }
      case Type::OBJECT: {
        reader_.start_object(static_cast<std::size_t>(-1));
        const simdjson::dom::object object = e.get_object().value_unsafe();
        if (!reader_.Skipping()) {
          for (simdjson::dom::key_value_pair field : object) {
            scratch_.assign(field.key);
            reader_.key(scratch_);
            Walk(field.value);
          }
        }
        reader_.end_object();
        return;
      }
      case Type::INT64: {
        // nlohmann's lexer: unsigned without a sign, signed with one ("-0"
        // is a signed zero there and an unsigned one here; they compare and
        // print alike).
        const int64_t v = e.get_int64().value_unsafe();
        v >= 0 ? reader_.number_unsigned(static_cast<json::number_unsigned_t>(v)) : reader_.number_integer(v);
        return;
      }
      case Type::UINT64:
        reader_.number_unsigned(e.get_uint64().value_unsafe());
        return;
      case Type::DOUBLE:
        reader_.number_float(e.get_double().value_unsafe(), {});
        return;
      case Type::STRING:
        scratch_.assign(e.get_string().value_unsafe());
        reader_.string(scratch_);
        return;
      case Type::BOOL:
        reader_.boolean(e.get_bool().value_unsafe());
        return;
      case Type::NULL_VALUE:
        reader_.null();
        return;
    }
  }

 private:
  Reader& reader_;
  std::string scratch_;
};
}  // namespace

// simdjson validates and indexes the text at gigabytes a second; a text it
// refuses goes through nlohmann's parser, whose refusal and its words stand.
std::vector<FlowSchema> ParseFlowList(std::string_view text, std::vector<std::string>* tooDeep) {
  Reader reader(tooDeep);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS) {
    Walker(reader).Walk(doc);
  } else {
    json::sax_parse(text, &reader);
  }
  return reader.Take();
}
}  // namespace kestrune::entitys
