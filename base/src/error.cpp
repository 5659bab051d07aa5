#include "base/error.hpp"

namespace base {

std::error_code Error::root_kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind()) return e->kind();
  }
  return {};
}

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  if (cause() == nullptr) return out;
  out += "\n\nCaused by:";
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += "\n    ";
    out += c->message();
  }
  return out;
}

}  // namespace base
