// Text signatures parsed at compile time.
//
// Every entry point is declared by one text in the interpreter's
// text-signature form, "f(a, b, c=None, d=10)". That text is the docstring's
// first line, the source of the binding's parameter names and the source of
// every default: nothing about a parameter is written a second time. The
// parser runs in constant evaluation, so a malformed text, an unknown
// parameter name in a binding body, or a signature longer than the frame
// handles fails the build, not a call.
//
// No Python here, so the GoogleTest binary tests the parser directly.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lodven::sig {

// The longest parameter list the frame binds: slot arrays on the stack are
// sized by each signature's own count, and this bounds them.
inline constexpr std::size_t kMaxParams = 64;

// A string literal usable as a template argument.
template <std::size_t N>
struct Text {
    char chars[N]{};
    consteval Text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// What a default text means. Integer and float defaults are kept as text and
// turned into Python objects by the frame (a float is rounded once, exactly
// as the interpreter rounds the literal).
enum class DefaultKind { Required, None, True, False, Integer, Float };

struct Param {
    std::string_view name;
    std::string_view default_text;  // empty when required
    DefaultKind kind = DefaultKind::Required;
};

// Thrown during constant evaluation only: reaching a throw there makes the
// expression non-constant, and the compiler reports the text's line.
struct SignatureError {
    const char* why;
};

constexpr bool is_ident_start(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

constexpr bool is_identifier(std::string_view s) {
    if (s.empty() || !is_ident_start(s.front())) return false;
    for (char c : s)
        if (!is_ident_char(c)) return false;
    return true;
}

// Integer literal: optional '-', then digits. Float literal: digits '.' digits.
constexpr DefaultKind classify_default(std::string_view d) {
    if (d == "None") return DefaultKind::None;
    if (d == "True") return DefaultKind::True;
    if (d == "False") return DefaultKind::False;
    std::string_view digits = d;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) throw SignatureError{"empty default"};
    std::size_t dots = 0;
    for (char c : digits) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            throw SignatureError{"unsupported default literal"};
    }
    if (dots > 1 || digits.front() == '.' || digits.back() == '.')
        throw SignatureError{"malformed float default"};
    return dots == 1 ? DefaultKind::Float : DefaultKind::Integer;
}

// The parameter list between the parentheses, "$self" (the receiver of a
// method's text signature) excluded.
constexpr std::string_view parameter_list(std::string_view text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.empty() || text.back() != ')')
        throw SignatureError{"a signature is name(params)"};
    std::string_view inner = text.substr(open + 1, text.size() - open - 2);
    inner = trim(inner);
    if (inner.starts_with("$self")) {
        inner.remove_prefix(5);
        inner = trim(inner);
        if (!inner.empty()) {
            if (inner.front() != ',') throw SignatureError{"$self must be followed by a comma"};
            inner.remove_prefix(1);
        }
    }
    return trim(inner);
}

constexpr std::size_t count_params(std::string_view text) {
    const std::string_view inner = parameter_list(text);
    if (inner.empty()) return 0;
    std::size_t n = 1;
    for (char c : inner) n += c == ',';
    return n;
}

template <std::size_t N>
struct Signature {
    std::string_view name;  // the callable's name, before '('
    std::array<Param, N> params{};
    std::size_t n_required = 0;

    static constexpr std::size_t size() { return N; }

    // Whether a parameter of that name is in the signature (for helpers
    // shared by signatures that differ in a parameter).
    constexpr bool has(std::string_view param) const {
        for (std::size_t i = 0; i < N; ++i)
            if (params[i].name == param) return true;
        return false;
    }

    // Index of a parameter by name; unknown names fail constant evaluation.
    consteval std::size_t index(std::string_view param) const {
        for (std::size_t i = 0; i < N; ++i)
            if (params[i].name == param) return i;
        throw SignatureError{"no parameter of that name in the signature"};
    }
};

template <std::size_t N>
constexpr Signature<N> parse(std::string_view text) {
    static_assert(N <= kMaxParams, "signature longer than the frame binds");
    Signature<N> s;
    s.name = trim(text.substr(0, text.find('(')));
    if (!is_identifier(s.name)) throw SignatureError{"the callable's name is not an identifier"};
    std::string_view rest = parameter_list(text);
    bool seen_default = false;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = part.find('=');
        Param p;
        p.name = trim(part.substr(0, eq));
        if (!is_identifier(p.name)) throw SignatureError{"a parameter name is not an identifier"};
        if (eq != std::string_view::npos) {
            p.default_text = trim(part.substr(eq + 1));
            p.kind = classify_default(p.default_text);
            seen_default = true;
        } else {
            if (seen_default) throw SignatureError{"a required parameter after a default"};
            ++s.n_required;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (s.params[j].name == p.name) throw SignatureError{"a parameter name repeats"};
        s.params[i] = p;
    }
    return s;
}

// The parsed signature of a text given as a template argument.
template <Text T>
inline constexpr auto signature_of = parse<count_params(T.view())>(T.view());

}  // namespace lodven::sig
