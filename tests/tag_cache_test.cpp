// The tag cache fed by the one-pass scan of tags frames must hold exactly what reading each
// frame whole and copying its values in did: the same keys in the same order, the same values
// written by the wire rules, the same frames left out.
#include "bridge/protocol.h"
#include "bridge/tag_cache.h"
#include "json/wire.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace bj = boost::json;

namespace {

// What reading a frame whole gives: the values of a tags frame, or nothing.
void reference_ingest(bj::object& cache, std::string_view frame) {
    const auto v = kc::json::read_text(frame);
    if (!v || !v->is_object()) return;
    const bj::value* type = v->get_object().if_contains("type");
    const bj::value* values = v->get_object().if_contains("values");
    if (!type || !type->is_string() || type->get_string() != "tags") return;
    if (!values || !values->is_object()) return;
    for (const auto& e : values->get_object()) cache[e.key()] = e.value();
}

void scan_ingest(kc::bridge::TagCache& cache, kc::json::TagsScan& scan, std::string_view frame) {
    kc::json::scan_tags(frame, scan);
    if (scan.kind != kc::json::TagsScan::Tags) return;
    for (const auto& [k, raw] : scan.members) cache.set(k, raw);
}

std::string written(const kc::bridge::TagCache& c) {
    std::string out;
    c.write_to(out);
    return out;
}

// Feeds the frames one by one; after each, the cache must hold what reading them whole held.
template <std::size_t N>
void expect_as_read_whole(kc::bridge::TagCache& cache, kc::json::TagsScan& scan,
                          const char* (&frames)[N]) {
    bj::object reference;
    for (const char* f : frames) {
        reference_ingest(reference, f);
        scan_ingest(cache, scan, f);
        EXPECT_EQ(written(cache), kc::json::write(reference)) << "after " << f;
    }
}

}  // namespace

TEST(TagCache, HoldsWhatReadingEveryFrameWholeHeld) {
    const char* frames[] = {
        R"({"type": "tags", "values": {"A": 1, "T": 20.0}})",
        // Written by the rules, not as sent: digits, exponents, escapes, words, big integers.
        R"({"values": {"T": 1.50, "E": 1E3, "S": "\u00e8\/", "N": NaN, "I": -Infinity,
            "Big": 123456789012345678901234567890, "U": 18446744073709551615,
            "Nest": { "a" : [ 1 , {"b":null} ] }, "Lone": "\ud800x", "Pair": "\ud83d\ude00"},
            "type": "tags"})",
        // A repeated key keeps its first place and takes the last value; an escaped key is
        // the same key as its plain spelling.
        R"({"type": "tags", "values": {"B": 1, "A": 2, "B": 3, "\u0041": 4, "": "empty"}})",
        // Only the last "values" and the last "type" count.
        R"({"type": "tags", "values": {"Gone": 1}, "values": {"Kept": 2}})",
        R"({"type": "tags", "values": {"Kept2": 1}, "values": [1]})",
        R"({"type": "tags", "values": {"X": 1}, "type": "alarms"})",
        R"({"type": "alarms", "values": {"Y": 1}, "type": "tags"})",
        R"({"typ\u0065": "tags", "values": {"Escaped": true}})",
        // Not JSON, or not tags: nothing changes.
        R"({"type": "tags", "values": {"Bad": 01}})",
        R"({"type": "tags", "values": {"Bad": 1,}})",
        R"({"type": "tags", "values": {"Bad": "\x"}})",
        R"({"type": "tags", "values": {"Bad": 1}} trailing)",
        R"({"type": "tags", "values": {"Bad": tru}})",
        "{\"type\": \"tags\", \"values\": {\"Bad\": \"\xff\"}}",
        R"({"type": "tags", "values": 5})",
        R"({"type": "Tags", "values": {"Bad": 1}})",
        R"([{"type": "tags", "values": {"Bad": 1}}])",
        R"({"type": "tags"})",
        R"({"type": "tags", "values": {}})",
        "",
    };
    kc::bridge::TagCache cache;
    kc::json::TagsScan scan;
    expect_as_read_whole(cache, scan, frames);
    EXPECT_EQ(written(cache),
              R"({"A": 4, "T": 1.5, "E": 1000.0, "S": "\u00e8/", "N": NaN, "I": -Infinity, )"
              R"("Big": 1.2345678901234568e+29, "U": 18446744073709551615, )"
              R"("Nest": {"a": [1, {"b": null}]}, "Lone": "\ud800x", "Pair": "\ud83d\ude00", )"
              R"("B": 3, "": "empty", "Kept": 2, "Y": 1, "Escaped": true})");
    cache.clear();
    EXPECT_EQ(written(cache), "{}");
}

// The cache guesses each key from the order of the last frame; a guess that is wrong must
// never put a value under another tag.
TEST(TagCache, FramesInTheSameOrderOrAnotherHoldTheSameAsReadingWhole) {
    const char* frames[] = {
        R"({"type": "tags", "values": {"A": 1, "B": 2, "C": 3}})",
        R"({"type": "tags", "values": {"A": 11, "B": 12, "C": 13}})",  // the usual case
        R"({"type": "tags", "values": {"C": 23, "B": 22, "A": 21}})",  // reversed
        R"({"type": "tags", "values": {"A": 31, "C": 33}})",           // one left out
        R"({"type": "tags", "values": {"A": 41, "N": 40, "B": 42, "C": 43}})",  // a new one between
        R"({"type": "tags", "values": {"A": 51, "A": 52, "B": 53, "B": 54}})",  // repeated keys
        R"({"type": "tags", "values": {"B": 61}})",
        R"({"type": "tags", "values": {"B": 71, "C": 72, "AB": 73, "A": 74}})",  // a key's prefix
        R"({"type": "tags", "values": {"C": 81, "A": 82, "B": 83, "N": 84}})",
    };
    kc::bridge::TagCache cache;
    kc::json::TagsScan scan;
    expect_as_read_whole(cache, scan, frames);
    // After a clear, the former order leads nowhere.
    cache.clear();
    scan_ingest(cache, scan, R"({"type": "tags", "values": {"B": 1, "A": 2}})");
    scan_ingest(cache, scan, R"({"type": "tags", "values": {"B": 3, "A": 4}})");
    EXPECT_EQ(written(cache), R"({"B": 3, "A": 4})");
}

TEST(TagCache, ValuesWrittenWithoutReadingAreTheOnesTheRulesWriteUnchanged) {
    // Each value through the cache must come out as reading and writing it gives, including
    // the near misses of the forms that are copied as they stand.
    const char* values[] = {
        "0",
        "-0",
        "7",
        "-12",
        "123456789012345678",
        "1234567890123456789",
        "12345678901234567890",
        "0.0",
        "-0.0",
        "20.0",
        "20.50",
        "1.5",
        "-1.25",
        "0.1",
        "0.0001",
        "0.00001",
        "0.00012",
        "123456789012345.0",
        "1234567890123456.0",
        "9999999999999999.0",
        "123456789012345",
        "1.23456789012345",
        "1.234567890123456",
        "12345678901234.5",
        "0.123456789012345",
        "0.1234567890123456",
        "1e5",
        "1E-7",
        "01",
        "1.",
        ".5",
        "true",
        "false",
        "null",
        "NaN",
        R"("plain text")",
        R"("")",
        R"("tab\there")",
        R"("\/")",
        R"("\u0041")",
        "\"\x7f\"",
        "\"\xc3\xa8\"",
        "[1, 2]",
        "{}",
    };
    for (const char* v : values) {
        const std::string frame = std::string(R"({"type": "tags", "values": {"V": )") + v + "}}";
        kc::bridge::TagCache cache;
        kc::json::TagsScan scan;
        bj::object reference;
        reference_ingest(reference, frame);
        scan_ingest(cache, scan, frame);
        EXPECT_EQ(written(cache), kc::json::write(reference)) << v;
    }
}

TEST(TagCache, TheScanTellsJsonThatIsNotTagsFromTextThatIsNotJson) {
    const std::pair<const char*, kc::json::TagsScan::Kind> cases[] = {
        {"1", kc::json::TagsScan::Other},
        {R"([{"type": "tags", "values": {}}])", kc::json::TagsScan::Other},
        {R"({"type": "alarms", "active": []})", kc::json::TagsScan::Other},
        {R"({"type": "tags", "values": {}})", kc::json::TagsScan::Tags},
        {"not json", kc::json::TagsScan::NotJson},
        {"1 2", kc::json::TagsScan::NotJson},
        {"", kc::json::TagsScan::NotJson},
    };
    kc::json::TagsScan scan;
    for (const auto& [in, kind] : cases) {
        kc::json::scan_tags(in, scan);
        EXPECT_EQ(scan.kind, kind) << in;
    }
}

TEST(TagCache, DepthBeyondTheLimitIsNotJsonInBothReadings) {
    for (int depth : {kc::json::MAX_DEPTH - 2, kc::json::MAX_DEPTH - 1, kc::json::MAX_DEPTH}) {
        // The root object and "values" are two levels; the value adds the rest.
        const std::string value = std::string(static_cast<std::size_t>(depth), '[') +
                                  std::string(static_cast<std::size_t>(depth), ']');
        const std::string frame = R"({"type": "tags", "values": {"D": )" + value + "}}";
        kc::json::TagsScan scan;
        kc::json::scan_tags(frame, scan);
        const bool whole = kc::json::read_text(frame).has_value();
        EXPECT_EQ(scan.kind != kc::json::TagsScan::NotJson, whole) << depth;
        EXPECT_EQ(whole, depth <= kc::json::MAX_DEPTH - 2) << depth;
    }
}

TEST(TagCache, ASnapshotMessageIsTheCacheByTheWireRules) {
    kc::bridge::TagCache cache;
    cache.set("Linea1.T", "20.50");
    cache.set("è", "\"\\u00e8\"");
    const bj::value vid = "v-1";
    EXPECT_EQ(
        kc::bridge::snapshot_tags(cache, &vid),
        R"({"type": "tags", "values": {"Linea1.T": 20.5, "\u00e8": "\u00e8"}, "_vid": "v-1"})");
    EXPECT_EQ(kc::bridge::snapshot_tags(kc::bridge::TagCache{}, nullptr),
              R"({"type": "tags", "values": {}})");
}
