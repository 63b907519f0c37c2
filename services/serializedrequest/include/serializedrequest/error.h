// Errors of the serialized-request library: a message and the inner error
// it wraps.
//
// Every layer wraps the error that passes through it with its own prefix
// ("serializedrequest: header: %w"), so the message reads from the outside
// in and the innermost error stays reachable through Cause().  An Error
// that holds nothing means success; Result<T> pairs a value with one, as
// the library's functions return both.
#ifndef SERIALIZEDREQUEST_ERROR_H
#define SERIALIZEDREQUEST_ERROR_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "svc_textfmt.h"

namespace sreq {

using svc_arg_t = jorvane::svc::FmtArg;

class Error {
public:
    Error() = default;
    explicit Error(std::string message, const Error& cause = {})
        : node_(std::make_shared<const Node>(Node{std::move(message), cause.node_})) {}

    explicit operator bool() const { return node_ != nullptr; }
    // The whole text, inner errors included; empty for no error.
    const std::string& message() const;
    // The error this one wraps; no error when it wraps none.
    Error Cause() const {
        Error e;
        if (node_) e.node_ = node_->cause;
        return e;
    }
    // True when this error or one it wraps, at any depth, has this text.
    bool Wraps(std::string_view message) const;

private:
    struct Node {
        std::string message;
        std::shared_ptr<const Node> cause;
    };
    std::shared_ptr<const Node> node_;
};

template <class T>
struct Result {
    T value{};
    Error err;
};

// One argument of Errorf, kept alive while the format is filled.  The
// library's types add their own StoredArg overloads next to their
// declarations (found by argument-dependent lookup).
struct StoredArg {
    enum class Kind { Text, Uint, Int, Float, Bool };
    Kind kind = Kind::Text;
    std::string text;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    Error cause;  // set for an Error argument (the one %w names)

    static StoredArg Text(std::string t) {
        StoredArg a;
        a.text = std::move(t);
        return a;
    }
    svc_arg_t arg() const {
        switch (kind) {
        case Kind::Uint: return svc_arg_t(u);
        case Kind::Int: return svc_arg_t(i);
        case Kind::Float: return svc_arg_t(d);
        case Kind::Bool: return svc_arg_t(u != 0);
        case Kind::Text: break;
        }
        return svc_arg_t(std::string_view(text));
    }
};

inline StoredArg StoredArgOf(std::string_view s) { return StoredArg::Text(std::string(s)); }
inline StoredArg StoredArgOf(const std::string& s) { return StoredArg::Text(s); }
inline StoredArg StoredArgOf(const char* s) { return StoredArg::Text(s); }
inline StoredArg StoredArgOf(bool b) {
    StoredArg a;
    a.kind = StoredArg::Kind::Bool;
    a.u = b;
    return a;
}
inline StoredArg StoredArgOf(double d) {
    StoredArg a;
    a.kind = StoredArg::Kind::Float;
    a.d = d;
    return a;
}
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
StoredArg StoredArgOf(T n) {
    StoredArg a;
    if constexpr (std::is_signed_v<T>) {
        a.kind = StoredArg::Kind::Int;
        a.i = static_cast<int64_t>(n);
    } else {
        a.kind = StoredArg::Kind::Uint;
        a.u = static_cast<uint64_t>(n);
    }
    return a;
}
inline StoredArg StoredArgOf(const Error& e) {
    StoredArg a = StoredArg::Text(e.message());
    a.cause = e;
    return a;
}

namespace detail {
template <size_t N, size_t... I>
Error errorf(std::string_view fmt, const std::array<StoredArg, N>& args, std::index_sequence<I...>) {
    Error cause;
    for (const StoredArg& a : args)
        if (a.cause && !cause) cause = a.cause;
    return Error(jorvane::svc::Format(fmt, {args[I].arg()...}), cause);
}
}  // namespace detail

// An error whose text is fmt filled with args (textfmt.h verbs); the first
// Error among the args is the one it wraps.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
    std::array<StoredArg, sizeof...(A)> stored{StoredArgOf(args)...};
    return detail::errorf(fmt, stored, std::make_index_sequence<sizeof...(A)>());
}

}  // namespace sreq

#endif
