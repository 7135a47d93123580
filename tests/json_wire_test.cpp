#include "json/wire.h"
#include "support/test_paths.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace bj = boost::json;
using kc::json::read_binary;
using kc::json::read_text;
using kc::json::write;

namespace {

// The vectors are read with Boost.JSON, independently of the reader under test.
const bj::object& vectors() {
    static const bj::object v = [] {
        std::ifstream in(std::string(KC_TEST_DATA_DIR) + "/json-wire-vectors.json",
                         std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return bj::parse(s.str()).as_object();
    }();
    return v;
}

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string roundtrip(std::string_view in) {
    auto v = read_text(in);
    if (!v) return "<rejected>";
    return write(*v);
}

}  // namespace

TEST(WireVectors, TextInputsWriteTheReferenceBytes) {
    const auto& cases = vectors().at("text_ok").as_array();
    ASSERT_GT(cases.size(), 50u);
    for (const auto& c : cases) {
        const std::string in(c.at("in").as_string());
        EXPECT_EQ(roundtrip(in), std::string(c.at("out").as_string())) << "input: " << in;
    }
}

TEST(WireVectors, TextInputsThatAreNotJsonAreRejected) {
    for (const auto& c : vectors().at("text_bad").as_array()) {
        const std::string in(c.as_string());
        EXPECT_FALSE(read_text(in).has_value()) << "input: " << in;
    }
}

TEST(WireVectors, BinaryInputsInEveryEncoding) {
    for (const auto& c : vectors().at("binary_ok").as_array()) {
        const std::string hex(c.at("in_hex").as_string());
        auto v = read_binary(unhex(hex));
        ASSERT_TRUE(v.has_value()) << "input: " << hex;
        EXPECT_EQ(write(*v), std::string(c.at("out").as_string())) << "input: " << hex;
    }
    for (const auto& c : vectors().at("binary_bad").as_array()) {
        const std::string hex(c.as_string());
        EXPECT_FALSE(read_binary(unhex(hex)).has_value()) << "input: " << hex;
    }
}

TEST(WireWriter, BuiltValuesWriteByteExact) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        bj::value v;
        std::string out;
    };
    bj::object ordered;
    ordered["type"] = "runtimeInfo";
    ordered["projectId"] = nullptr;
    ordered["projectName"] = "Linea \xc3\xa8";
    ordered["runtimeVersion"] = 2.0;
    const Case cases[] = {
        {1.0, "1.0"},
        {100000.0, "100000.0"},
        {1e-05, "1e-05"},
        {1e+16, "1e+16"},
        {21.5, "21.5"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {123456789.125, "123456789.125"},
        {nan, "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
        {bj::value(std::int64_t{-42}), "-42"},
        {bj::value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {bj::value(true), "true"},
        {bj::value(nullptr), "null"},
        {bj::value("tab\there \"q\" back\\ \x01 \x7f"),
         R"("tab\there \"q\" back\\ \u0001 \u007f")"},
        {bj::value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {bj::value("\xe2\x82\xac"), R"("\u20ac")"},
        {bj::value(std::move(ordered)),
         R"({"type": "runtimeInfo", "projectId": null, "projectName": "Linea \u00e8", "runtimeVersion": 2.0})"},
        {bj::array{1, "a", bj::array{}, bj::object{}}, R"([1, "a", [], {}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.v), c.out) << bj::serialize(c.v);
}

TEST(WireWriter, InvalidBytesInAStringStillGiveAscii) {
    // A byte that starts no valid sequence is written as the character of the same number.
    EXPECT_EQ(write(bj::value("a\xff"
                              "b\xc3")),
              R"("a\u00ffb\u00c3")");
}

TEST(WireReader, NumbersKeepTheirKind) {
    auto v = read_text("[1, 1.0, -5, 18446744073709551615, 36893488147419103232, 1e400, -1e-400]");
    ASSERT_TRUE(v);
    const auto& a = v->as_array();
    EXPECT_TRUE(a[0].is_int64());
    EXPECT_TRUE(a[1].is_double());
    EXPECT_EQ(a[2].as_int64(), -5);
    EXPECT_TRUE(a[3].is_uint64());
    ASSERT_TRUE(a[4].is_double());  // beyond 64 bits: carried as a double
    EXPECT_DOUBLE_EQ(a[4].as_double(), 36893488147419103232.0);
    EXPECT_TRUE(std::isinf(a[5].as_double()));
    EXPECT_EQ(a[6].as_double(), 0.0);
    EXPECT_TRUE(std::signbit(a[6].as_double()));
}

TEST(WireReader, RepeatedKeyTakesLastValueInFirstPlace) {
    auto v = read_text(R"({"a": 1, "b": {"x": 1}, "a": [2], "c": 3, "b": null})");
    ASSERT_TRUE(v);
    EXPECT_EQ(write(*v), R"({"a": [2], "b": null, "c": 3})");
}

TEST(WireReader, LoneSurrogatesRoundTrip) {
    for (std::string in : {R"("\udfff")", R"("\ud800\ud800")", R"("a\udbffb")", R"("\ud83dA")"}) {
        EXPECT_EQ(roundtrip(in), in);
    }
}

TEST(WireReader, TextCutAnywhereIsRejectedWithoutCrashing) {
    const std::string doc =
        R"({"type": "tags", "values": {"Linea1.Temp": 21.5, "è": [true, false, null, -1e-7, "\u00e8\ud83d\ude00"]}, "n": NaN})";
    ASSERT_TRUE(read_text(doc));
    for (std::size_t n = 0; n < doc.size(); ++n) {
        // Every proper prefix of this document is incomplete.
        EXPECT_FALSE(read_text(std::string_view(doc).substr(0, n))) << "prefix " << n;
        EXPECT_FALSE(read_binary(std::string_view(doc).substr(0, n))) << "prefix " << n;
    }
}

TEST(WireReader, InvalidUtf8IsRejected) {
    for (std::string in :
         {std::string("\"\xc3\""), std::string("\"\xc0\xaf\""), std::string("\"\xe0\x80\xaf\""),
          std::string("\"\xf4\x90\x80\x80\""), std::string("\"\x80\""),
          std::string("\"\xf8\x88\x80\x80\x80\""), std::string("[\xc3\xa8]")}) {
        EXPECT_FALSE(read_text(in)) << in;
        EXPECT_FALSE(read_binary(in)) << in;
    }
}

// Strings are read eight bytes at a time: every byte, at every place of a name and of a text
// (both ends of an eight-byte step and the slow tail), must be judged as JSON says.
TEST(WireReader, EveryByteAtEveryPlaceOfAStringIsJudgedAlike) {
    for (int b = 0; b < 256; ++b) {
        if (b == '"' || b == '\\') continue;
        // Raw control characters are not JSON; a lone byte of 0x80 and up is not UTF-8.
        const bool valid = b >= 0x20 && b < 0x80;
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s(20, 'a');
            s[at] = static_cast<char>(b);
            const std::string as_name = R"({"type": "tags", "values": {")" + s + R"(": 1}})";
            const std::string as_text = R"({"type": "tags", "values": {"k": ")" + s + R"("}})";
            for (const std::string& doc : {as_name, as_text}) {
                EXPECT_EQ(read_text(doc).has_value(), valid) << "byte " << b << " at " << at;
                kc::json::TagsScan scan;
                kc::json::scan_tags(doc, scan);
                ASSERT_EQ(scan.kind, valid ? kc::json::TagsScan::Tags : kc::json::TagsScan::NotJson)
                    << "byte " << b << " at " << at;
                if (!valid) continue;
                ASSERT_EQ(scan.members.size(), 1u);
                EXPECT_EQ(doc == as_name ? std::string(scan.members[0].first)
                                         : std::string(scan.members[0].second),
                          doc == as_name ? s : '"' + s + '"');
            }
        }
    }
    // A quote or an escape in each place ends the run exactly there.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string s(20, 'a');
        s.insert(at, "\\\"");
        const auto v = read_text('"' + s + '"');
        ASSERT_TRUE(v) << at;
        std::string want(20, 'a');
        want.insert(at, "\"");
        EXPECT_EQ(std::string(v->get_string()), want);
        std::string cut(20, 'a');
        cut[at] = '"';
        EXPECT_FALSE(read_text('"' + cut + '"')) << at;  // text after the string's end
    }
}

TEST(WireReader, DeepNestingIsBoundedNotAStackOverflow) {
    const std::size_t sixteen_mib = 16u * 1024 * 1024;
    EXPECT_FALSE(read_text(std::string(sixteen_mib, '[')));
    EXPECT_FALSE(read_text(std::string(sixteen_mib / 2, '{')));
    std::string deep_objects;
    for (int i = 0; i < 200000; ++i) deep_objects += R"({"a":)";
    EXPECT_FALSE(read_text(deep_objects));

    // The deepest accepted nesting reads and writes back whole.
    const int d = kc::json::MAX_DEPTH;
    const std::string ok = std::string(d, '[') + std::string(d, ']');
    auto v = read_text(ok);
    ASSERT_TRUE(v);
    EXPECT_EQ(write(*v), ok);
    EXPECT_FALSE(read_text(std::string(d + 1, '[') + std::string(d + 1, ']')));
}

TEST(WireReader, BinaryWithoutAMarkUsesTheZeroBytePattern) {
    // Two-byte documents in UTF-16 without a byte-order mark.
    EXPECT_EQ(write(*read_binary(std::string("1\0", 2))), "1");
    EXPECT_EQ(write(*read_binary(std::string("\0"
                                             "2",
                                             2))),
              "2");
    // A UTF-16 document with an odd number of bytes is rejected.
    EXPECT_FALSE(
        read_binary(std::string("[\0"
                                "1\0]",
                                5)));
    // UTF-32 beyond U+10FFFF is rejected.
    EXPECT_FALSE(read_binary(std::string("\"\0\0\0\0\0\x11\0\"\0\0\0", 12)));
}

TEST(IndentedWriter, ConfigurationLayout) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"api_base": "https://x", "scan_ports": [8000, 8001], "machine_node_id": ""})",
         "{\n  \"api_base\": \"https://x\",\n  \"scan_ports\": [\n    8000,\n    8001\n  ],\n"
         "  \"machine_node_id\": \"\"\n}"},
        {R"({"a": [], "b": {}, "c": {"d": [{"e": 1.0}]}})",
         "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": {\n    \"d\": [\n      {\n        \"e\": 1.0\n"
         "      }\n    ]\n  }\n}"},
        {R"({"k": "\u00e8\ud83d\ude00"})", "{\n  \"k\": \"\\u00e8\\ud83d\\ude00\"\n}"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"7", "7"},
    };
    for (const auto& c : cases) {
        auto v = read_text(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(kc::json::write_indented(*v), c.out) << c.in;
    }
}

TEST(Empty, EveryKindOfEmptiness) {
    struct Case {
        const char* json;
        bool empty;
    };
    const Case cases[] = {
        {"null", true}, {"false", true},         {"0", true},
        {"0.0", true},  {"\"\"", true},          {"[]", true},
        {"{}", true},   {"true", false},         {"7", false},
        {"-1", false},  {"0.5", false},          {"\"x\"", false},
        {"[0]", false}, {"{\"a\":null}", false}, {"NaN", false},
    };
    for (const auto& c : cases) {
        auto v = read_text(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(kc::json::is_empty(*v), c.empty) << c.json;
    }
    EXPECT_TRUE(kc::json::is_empty(nullptr));  // absent
}

TEST(TypeScan, FindsTheTopLevelTypeOrSaysItIsUnsure) {
    using K = kc::json::TypeScan;
    struct Case {
        std::string in;
        K::Kind kind;
        std::string type;
    };
    const Case cases[] = {
        {R"({"type": "tags", "values": {"a": 1}})", K::Text, "tags"},
        {R"( {"values": {"type": "x"}, "list": ["}", "{"], "type":"trend"} )", K::Text, "trend"},
        {R"({"type": "a", "n": 1.5e3, "type": "alarms"})", K::Text, "alarms"},  // the last counts
        {R"({"type": "a", "type": 7})", K::NoTextType, ""},
        {R"({"s": "quote \" and \\", "type": "drivers"})", K::Text, "drivers"},
        {R"({"x": [1, {"y": [2, 3]}], "z": null})", K::NoTextType, ""},
        {"{}", K::NoTextType, ""},
        {R"({"t\u0079pe": "tags"})", K::Unsure, ""},  // an escaped key: read it whole
        {R"({"type": "ta\u0067s"})", K::Unsure, ""},
        {"[1, 2]", K::Unsure, ""},
        {"not json", K::Unsure, ""},
        {R"({"type" "tags"})", K::Unsure, ""},
        // After a text type, the rest is walked only when it could hold another "type" key.
        {R"({"type": "trend", "values": {"type": 1}, "n": [1, 2]})", K::Text, "trend"},
        {R"({"type": "trend", "values": [1, 2], "type": "tags"})", K::Text, "tags"},
        {R"({"type": "trend", "values": [1, 2], "type": null})", K::NoTextType, ""},
        {R"({"type": "trend", "t\u0079pe": "tags"})", K::Unsure, ""},
        // Nothing after the type can change it, so a text cut short there is not looked at:
        // readers of a cached type still read it whole and find it is not JSON.
        {R"({"type": "tags")", K::Text, "tags"},
        {R"({"type": "trend", "values": [1, 2)", K::Text, "trend"},
        {R"({"type": "trend", "values": [1, 2], "type": "tags")", K::Text, "tags"},
    };
    for (const auto& c : cases) {
        const auto r = kc::json::scan_type(c.in);
        EXPECT_EQ(r.kind, c.kind) << c.in;
        EXPECT_EQ(std::string(r.type), c.type) << c.in;
    }
    // A first type the caller reads whole anyway answers at once; any other still looks on.
    const auto first =
        kc::json::scan_type(R"({"type": "tags", "values": {}, "type": "x"})", "tags");
    EXPECT_EQ(first.kind, K::Text);
    EXPECT_EQ(std::string(first.type), "tags");
    const auto other =
        kc::json::scan_type(R"({"type": "x", "values": {}, "type": "tags"})", "tags");
    EXPECT_EQ(std::string(other.type), "tags");
}
