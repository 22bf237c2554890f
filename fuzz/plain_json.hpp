/*
 * Checks a JSON text and lists its top-level members or elements, using one cursor `at_` over a
 * borrowed `string_view`. `read` handles the outermost container itself and fills a `Document`
 * with one `Item` per member or element. `top_value` keeps a string's decoded text or a number's
 * raw text. Any other value goes to `nested_value`, which only checks it. Every step advances
 * `at_` and reports failure by returning false or `nullopt`, and any failure rejects the whole
 * text.
 */
#pragma once
// A second, plain reading of JSON text (RFC 8259) for the store's harness, written apart from the JSON library
// the store uses: it checks the whole text and gives the top-level value's members (or elements) as raw
// texts, strings decoded. It walks nested values with a stack of its own, so a deep nesting cannot overflow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::fuzz::plain_json {

// One top-level member (or element) as it is written; `text` is its decoded content when it is a string.
struct Item {
    std::string key;  // empty for an array's elements
    // Other covers nested objects and arrays as well as true, false and null; their `text` stays
    // empty.
    enum class Kind { String, Number, Other } kind = Kind::Other;
    std::string text;
};

struct Document {
    // Other means the top-level value is a scalar, and `items` then stays empty.
    enum class Shape { Object, Array, Other } shape = Shape::Other;
    std::vector<Item> items;
};

class Reader {
public:
    explicit Reader(std::string_view text) : in_(text) {}

    // Trailing commas are refused by the next step: in "[1,]" the loop continues after the comma,
    // `top_value` meets ']', `nested_value` refuses it, and `read` returns `nullopt`.
    std::optional<Document> read() {
        Document out;
        space();
        if (peek() == '{' || peek() == '[') {
            const bool object = peek() == '{';
            out.shape = object ? Document::Shape::Object : Document::Shape::Array;
            ++at_;
            space();
            // An empty container skips the loop and goes straight to its closing bracket.
            if (peek() != (object ? '}' : ']')) {
                for (;;) {
                    Item item;
                    if (object) {
                        auto key = string();
                        if (!key) return std::nullopt;
                        item.key = std::move(*key);
                        space();
                        if (!take(':')) return std::nullopt;
                        space();
                    }
                    if (!top_value(item)) return std::nullopt;
                    out.items.push_back(std::move(item));
                    space();
                    if (take(',')) {
                        space();
                        continue;
                    }
                    break;
                }
            }
            if (!take(object ? '}' : ']')) return std::nullopt;
        } else {
            // A top-level scalar is checked but not kept.
            Item ignored;
            if (!top_value(ignored)) return std::nullopt;
        }
        space();
        // Anything but white space after the value refuses the text, so "1 2" gives `nullopt`.
        if (at_ != in_.size()) return std::nullopt;
        return out;
    }

private:
    // Returns -1 past the end, so no character test matches there; bytes are read as unsigned, so
    // bytes of 0x80 and above compare as positive values, which `utf8` relies on.
    int peek() const { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_]) : -1; }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }
    void space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
    }
    bool word(std::string_view w) {
        if (in_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    // A number keeps its text exactly as written, so "-1.5e3" stays "-1.5e3".
    bool top_value(Item& item) {
        const std::size_t start = at_;
        if (peek() == '"') {
            auto text = string();
            if (!text) return false;
            item.kind = Item::Kind::String;
            item.text = std::move(*text);
            return true;
        }
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            if (!number()) return false;
            item.kind = Item::Kind::Number;
            item.text = in_.substr(start, at_ - start);
            return true;
        }
        return nested_value();
    }

    // number = [ "-" ] int [ frac ] [ exp ]
    bool number() {
        // A leading 0 ends the integer part, so "01" stops after the 0; the caller then fails on
        // the stray 1 because no comma or closing bracket follows.
        take('-');
        if (take('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++at_;
        } else {
            return false;
        }
        if (take('.')) {
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        if (take('e') || take('E')) {
            // The exponent takes an optional single sign, + or -.
            if (!take('+')) take('-');
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        return true;
    }

    // Encodes one code point; for example, U+00E9 becomes 0xC3 0xA9. `string` only passes values
    // up to 0x10FFFF, because lone low surrogates are refused and high surrogates must form a
    // pair.
    static void put_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Needs exactly four hex digits in either case; if it stops early, `at_` is left partway, and
    // the caller then gives up on the whole string.
    std::optional<std::uint32_t> hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++at_;
        }
        return value;
    }

    // One UTF-8 character of a string's text, kept as it is; false unless it is well-formed (shortest form, no
    // surrogate, at most U+10FFFF).
    bool utf8(std::string& out) {
        const auto lead = static_cast<std::uint32_t>(peek());
        // The high bits of the lead byte give the length: 0xC3 gives 2. A continuation byte (0x80
        // to 0xBF) or a byte of 0xF8 and above gives 0, which is refused.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at_ + static_cast<std::size_t>(length) > in_.size()) return false;
        // `0x7F >> length` keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(in_[at_ + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // The smallest value each length may encode; this refuses overlong forms, so C0 80 decodes
        // to 0, which is below 0x80.
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.append(in_.substr(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return true;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        for (;;) {
            const int c = peek();
            // -1 at the end of the text is also below 0x20, so an unterminated string fails here.
            if (c < 0x20) return std::nullopt;  // the end of the text, or a control character
            if (take('"')) return out;
            if (!take('\\')) {
                if (!utf8(out)) return std::nullopt;
                continue;
            }
            constexpr std::string_view kEscapes = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
            // `peek() > 0` keeps the end of the text from being looked up as an escape letter.
            if (const auto escape = kEscapes.find(static_cast<char>(peek())); peek() > 0 && escape != kEscapes.npos) {
                out += kMeanings[escape];
                ++at_;
                continue;
            }
            if (!take('u')) return std::nullopt;
            auto unit = hex4();
            if (!unit) return std::nullopt;
            if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                if (!word("\\u")) return std::nullopt;
                const auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                *unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            }
            put_utf8(out, *unit);
        }
    }

    // Any value, arrays and objects nested to any depth.
    bool nested_value() {
        // The nesting depth is bounded by this heap vector, not by the call stack.
        std::vector<char> open;  // the closing bracket of each container entered
        for (;;) {
            // A value begins here.
            space();
            if (peek() == '{' || peek() == '[') {
                const char close = peek() == '{' ? '}' : ']';
                ++at_;
                space();
                // An empty container closes at once and falls through to the value-ended loop,
                // like a scalar.
                if (take(close)) {
                } else {
                    open.push_back(close);
                    // An object that is not empty must begin with a key and a colon before its
                    // first value.
                    if (close == '}' && !member_key()) return false;
                    continue;
                }
            } else if (peek() == '"') {
                if (!string()) return false;
            } else if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                if (!number()) return false;
            } else if (!word("true") && !word("false") && !word("null")) {
                return false;
            }
            // A value ended: the containers it closes, then the next member or element, if any.
            for (;;) {
                // An empty stack means the outermost value has ended; `at_` is left just past it
                // for the caller.
                if (open.empty()) return true;
                space();
                if (take(',')) {
                    space();
                    if (open.back() == '}' && !member_key()) return false;
                    break;
                }
                // With no comma, the innermost container must close here, so "[1}" fails at this
                // point.
                if (!take(open.back())) return false;
                open.pop_back();
            }
        }
    }

    // Consumes a key string and its colon; the member's value is read at the top of the loop.
    bool member_key() {
        if (!string()) return false;
        space();
        return take(':');
    }

    // Not owned: the text must outlive the `Reader`.
    std::string_view in_;
    std::size_t at_ = 0;
};

}  // namespace vyr::fuzz::plain_json
