// JSON as both links speak it: a reader that accepts what the peers send (NaN and Infinity
// words, exact integers, doubles that stay doubles, UTF-16/32 binary messages) and a writer
// whose output is byte-exact (", " and ": ", ASCII-only escapes, shortest round-trip doubles).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kc::json {

// Deepest nesting the reader accepts; deeper input is rejected as not JSON so that neither
// the reader nor the recursive writer and destructor can exhaust the stack.
inline constexpr int MAX_DEPTH = 1000;

// Reads one JSON value from text (UTF-8; encoded surrogates are tolerated and kept so they can
// be written back as the same escape). Returns nothing when the input is not JSON.
std::optional<boost::json::value> read_text(std::string_view text);

// Reads one JSON value from a binary message: UTF-8 (with or without a byte-order mark), or
// UTF-16/UTF-32 recognised by a byte-order mark or by the zero bytes of its first four bytes.
std::optional<boost::json::value> read_binary(std::span<const std::byte> bytes);
std::optional<boost::json::value> read_binary(std::string_view bytes);

// Converts a binary message to UTF-8 text (WTF-8 for lone surrogates). Nothing when the bytes
// are not valid in the detected encoding.
std::optional<std::string> decode_binary(std::string_view bytes);

// The top-level "type" of a JSON object text, found without building any value. `Unsure`
// whenever the scan cannot be certain (escapes in a key or in the type, text that is not an
// object); callers then read the frame whole. Once a text type is found and nothing after it
// could be another "type" key, the rest is not looked at: the answer then stands for a text that
// may still turn out not to be JSON, which callers find when they read it.
struct TypeScan {
    enum Kind { Unsure, NoTextType, Text } kind = Unsure;
    std::string_view type;  // for Text: the raw characters between the quotes
};
// When the first "type" found is the text `read_whole`, it answers without a look for a later
// one: for a caller that reads frames of that type whole anyway (and so finds the type that
// counts).
TypeScan scan_type(std::string_view text, std::string_view read_whole = {});

// A text frame read for the tag cache in one validating pass that builds no values. It accepts
// exactly what read_text accepts. For a JSON object whose last "type" is the text "tags" and
// whose last "values" is an object, `kind` is Tags and `members` holds that object's members in
// order (a repeated key once per occurrence, so the last one wins when applied in order): each
// key unescaped, with the raw text of its value. Views point into the frame or into `keys`.
// Reuse one object across frames: its storage is kept.
struct TagsScan {
    enum Kind { NotJson, Other, Tags } kind = NotJson;
    bool type_is_text = false;
    std::string type;  // the last top-level "type", when it is text
    std::vector<std::pair<std::string_view, std::string_view>> members;
    std::deque<std::string> keys;  // keys that had escapes, unescaped
};
void scan_tags(std::string_view text, TagsScan& out);

// The wire form: compact with ", " and ": ", pure ASCII.
std::string write(const boost::json::value& v);
void write_to(std::string& out, const boost::json::value& v);
// Appends a text as a JSON string in the wire form.
void write_string_to(std::string& out, std::string_view s);

// The configuration file's form: two spaces a level, one member or element a line, pure ASCII,
// no final line break.
std::string write_indented(const boost::json::value& v);

// Appends the wire form of a double (1.0, 1e-05, 1e+16, NaN, Infinity).
void write_double(std::string& out, double d);

// A value counts as empty when it is absent, null, false, zero, or an empty text, list or
// object.
bool is_empty(const boost::json::value* v);
inline bool is_empty(const boost::json::value& v) { return is_empty(&v); }

}  // namespace kc::json
