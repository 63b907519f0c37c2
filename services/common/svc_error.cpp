// Error values with cause chains (see svc_error.h).
#include "svc_error.h"

namespace jorvane::svc {

// Builds errors that wrap one cause or stand for several, and reads text, codes and marks back out
// of them. The text is put together on demand by walking down the causes, while a joined error
// stores its finished text and code up front. Causes are shared and constant, so copies of an
// error can point to the same one.
Error Error::wrap(std::string format, Error cause, int code) {
  Error e(std::move(format), code);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::join(const std::vector<Error>& errors) {
  std::string text;
  int code = 0;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.text();
    // Keeps the first non-zero code here because `find_code` follows causes only and does not look
    // into `parts_`.
    if (code == 0) code = e.find_code();
  }
  Error joined(std::move(text), code);
  joined.parts_ = errors;
  return joined;
}

std::string Error::text() const {
  if (!cause_) return message_;
  std::string inner = cause_->text();
  size_t at = message_.find("%w");
  if (at == std::string::npos) return message_ + ": " + inner;
  std::string out = message_;
  // Replaces the first "%w" only; one inside the cause's text stays as it is.
  out.replace(at, 2, inner);
  return out;
}

int Error::find_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

const Error* Error::find(const ErrorMark& mark) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->mark_ == &mark) return e;
    // Searches the parts of this link, with their own causes, before moving on to its cause.
    for (const Error& part : e->parts_)
      if (const Error* found = part.find(mark)) return found;
  }
  return nullptr;
}

// The verbs d, s, v and T all insert the argument unchanged; q adds quotes and escapes quotes and
// backslashes. A verb without an argument reads "%!d(MISSING)", surplus arguments are ignored, and
// an unknown verb is copied as written.
std::string format_text(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 'd' || verb == 's' || verb == 'v' || verb == 'q' || verb == 'T') {
        if (arg != args.end()) {
          if (verb == 'q') {
            out += '"';
            for (char ch : *arg) {
              if (ch == '"' || ch == '\\') out += '\\';
              out += ch;
            }
            out += '"';
          } else {
            out += *arg;
          }
          ++arg;
        } else {
          out += "%!";
          out += verb;
          out += "(MISSING)";
        }
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace jorvane::svc
