/*
 * Turns errors, JSON values and thrown faults into HTTP replies. Error replies pass through
 * ResError, which picks a response record, logs its cause and hands the body to ResJSON, the one
 * place where status and content are set. The recovery wrapper logs a fault with its stack first,
 * then takes the same path with the server-error record. No state is shared between calls.
 */
#include "src/diag/reply.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "src/base/json.h"
#include "src/base/response_error.h"
#include "src/logger/logger.h"

namespace kestrune::diag {
namespace {

// `from` must not be empty. The search resumes after the inserted text, so a replacement that
// itself contains `from` is not expanded again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// A name that does not demangle, such as the C symbol "main", is returned as it stands. The
// demangler's buffer comes from malloc, so it is copied into `name` before being freed.
std::string functionName(const char* mangled) {
  if (mangled == nullptr) return "???";
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return name;
}

// One entry per frame of the catching thread, outward from the handler that
// caught: "file:line (0xaddress)" then the function. The program carries no
// line table it can read at run time, so the line is 0 and the source "???".
std::string stackText() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  std::string out;
  for (int i = 2; i < n; ++i) {  // skip this function and the recovery's own frame
    Dl_info info{};
    const bool known = dladdr(frames[i], &info) != 0;
    const char* file = known && info.dli_fname != nullptr ? info.dli_fname : "???";
    out += base::Sprintf("%s:%d (0x%x)\n", file, 0, reinterpret_cast<uintptr_t>(frames[i]));
    out += base::Sprintf("\t%s: %s\n", functionName(known ? info.dli_sname : nullptr), "???");
  }
  return out;
}

// Rethrowing is the way to get at the type behind an exception_ptr; what is not a std::exception
// has no text to ask for.
std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace

nlohmann::ordered_json ToJson(const ErrorItem& item) {
  nlohmann::ordered_json j;
  j["code"] = item.Code;
  j["message"] = item.Message;
  j["field"] = item.Field;
  j["detail"] = item.Detail;
  return j;
}

std::string GetProjectName(const httplib::Request& req) {
  // An empty header counts as absent, so the query parameter still gets its chance.
  if (std::string h = req.get_header_value("x-request-project"); !h.empty()) return h;
  if (std::string q = req.get_param_value("x-request-project"); !q.empty()) return q;
  return "default";
}

void ResJSON(const httplib::Request& req, httplib::Response& res, int status, const nlohmann::ordered_json& value) {
  std::string text;
  base::AppendHtmlSafeJson(text, value);
  // Works on the serialized text, so the placeholder is replaced wherever it stands, within longer
  // strings and in keys too.
  if (req.method == "GET") replaceAll(text, "__project_id__", GetProjectName(req));
  replaceAll(text, "\\u0027", "'");
  res.status = status;
  res.set_content(text, "application/json; charset=utf-8");
}

void ResError(const httplib::Request& req, httplib::Response& res, const Error& err) {
  const Error& chosen = err && err.AsResponse() != nullptr ? err : base::ErrInternalServer();
  const base::ResponseError& record = *chosen.AsResponse();
  std::string message = record.Message;
  const Context ctx = Context::Background();
  if (record.ERR) {
    if (message.empty()) message = record.ERR.Text();
    if (record.StatusCode >= 400 && record.StatusCode < 500) {
      logger::WithContext(ctx).Errorf("%s", record.ERR.Text());
    } else if (record.StatusCode >= 500) {
      logger::WithContext(logger::NewStackContext(ctx, record.ERR)).Errorf("%s", record.ERR.Text());
    }
  }
  // Detail keeps the caller's own text even when the server-error record stands in: a plain error
  // "timeout" is sent with that record's code and status, and "timeout" as its detail.
  const std::string& text = err ? err.Text() : chosen.Text();
  if (message.empty()) message = text;
  ResJSON(req, res, record.StatusCode, ToJson({record.Code, message, record.Field, text}));
}

Handler NoRouteHandler() {
  return [](const httplib::Request& req, httplib::Response& res) {
    ResError(req, res, base::NewResponse(404, 100030003, nlohmann::json::object(), "未找到请求路由"));
  };
}

Handler RecoveryMiddleware(Handler next) {
  return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    try {
      next(req, res);
    } catch (...) {
      const std::string fault = faultText(std::current_exception());
      // The fault's text goes to the log only; the client gets the fixed server-error record,
      // which replaces any status and body `next` had already set.
      logger::WithContext(Context::Background()).WithField("stack", stackText()).Errorf("[panic]: %v", fault);
      ResError(req, res, base::ErrInternalServer());
    }
  };
}
}  // namespace kestrune::diag
