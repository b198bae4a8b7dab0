// A strict reader of the Prometheus text exposition format (0.0.4) for the
// tests and the load tool: families with their HELP and TYPE, samples with labels and values.
// Malformed lines, samples outside their declared family, repeated
// declarations and repeated series are refused with the reason.
//
//   Exposition e;
//   std::string why;
//   ASSERT_TRUE(parseExposition(body, e, &why)) << why;
//   EXPECT_EQ(e.value("zubserver_players"), 1);
//   EXPECT_EQ(e.value("zubserver_rooms", {{"kind", "chat"}}), 0);
#pragma once
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

using ExpoLabels = std::map<std::string, std::string>;

struct ExpoSample {
    std::string name;  // with its suffix (_bucket, _sum, _count) when there is one
    ExpoLabels labels;
    double value = 0;
};

// One declared metric family; the samples that follow its HELP or TYPE lines are attached to it in
// the order they appear.
struct ExpoFamily {
    std::string name;
    std::string type;  // counter, gauge, histogram, summary or untyped
    std::string help;
    // True when the HELP line came before any TYPE line of the family.
    bool helpBeforeType = false;
    std::vector<ExpoSample> samples;
};

struct Exposition {
    std::vector<ExpoFamily> families;

    // Linear search by exact name; the pointer stays valid only until families is changed.
    const ExpoFamily* family(const std::string& name) const {
        for (const auto& f : families)
            if (f.name == name) return &f;
        return nullptr;
    }
    // Searches all families for the first sample whose full name, suffix included, and whole label
    // map match; an extra or a missing label means no match.
    const ExpoSample* sample(const std::string& name, const ExpoLabels& labels = {}) const {
        for (const auto& f : families)
            for (const auto& s : f.samples)
                if (s.name == name && s.labels == labels) return &s;
        return nullptr;
    }
    // The value of the series with exactly these labels; NaN when absent.
    double value(const std::string& name, const ExpoLabels& labels = {}) const {
        const ExpoSample* s = sample(name, labels);
        return s ? s->value : std::numeric_limits<double>::quiet_NaN();
    }
};

namespace exposition_detail {
// Characters allowed in metric names; label names use the same set without the colon, and a digit
// may only follow the first character.
inline bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
inline bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// A metric name (colons allowed) or a label name (not) at `pos`.
inline bool readName(const std::string& line, size_t& pos, std::string& name, bool colons) {
    size_t start = pos;
    // Stops at the first character outside the set, so "a b" reads "a" and leaves pos at the
    // space. A colon ends a label name; a leading colon in a label name leaves name empty, and a
    // leading digit returns false at once.
    while (pos < line.size() && nameChar(line[pos]) && (colons || line[pos] != ':')) {
        if (pos == start && !nameStart(line[pos])) return false;
        ++pos;
    }
    name = line.substr(start, pos - start);
    return !name.empty();
}

inline bool readValue(const std::string& text, double& value) {
    // The format's own spellings of infinity and NaN are taken before strtod sees the text.
    if (text == "+Inf" || text == "Inf") value = std::numeric_limits<double>::infinity();
    else if (text == "-Inf") value = -std::numeric_limits<double>::infinity();
    else if (text == "NaN") value = std::numeric_limits<double>::quiet_NaN();
    else {
        if (text.empty()) return false;
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        // strtod would also take "inf", "nan" and hex floats; the format does not.
        for (char c : text)
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
        // Also refuses text that strtod stops short of, such as "1e", where only "1" is read.
        if (end != text.c_str() + text.size()) return false;
    }
    return true;
}

// name{label="value",...} value [timestamp]
inline bool readSample(const std::string& line, ExpoSample& s, std::string& why) {
    size_t pos = 0;
    // Each failure sets why and returns false through the comma operator.
    if (!readName(line, pos, s.name, true)) return why = "bad metric name", false;
    if (pos < line.size() && line[pos] == '{') {
        ++pos;
        while (pos < line.size() && line[pos] != '}') {
            std::string label, value;
            if (!readName(line, pos, label, false)) return why = "bad label name", false;
            // The value must open right after the label name, as name="..."; a space or a missing
            // quote is refused.
            if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"')
                return why = "label without =\"", false;
            pos += 2;
            bool closed = false;
            while (pos < line.size()) {
                char c = line[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (pos >= line.size()) break;
                    char e = line[pos++];
                    if (e == 'n') value += '\n';
                    else if (e == '\\' || e == '"') value += e;
                    else return why = "bad escape in a label value", false;
                } else {
                    value += c;
                }
            }
            if (!closed) return why = "unterminated label value", false;
            // emplace fails on a label already in the map, so a{x="1",x="2"} is refused.
            if (!s.labels.emplace(label, value).second) return why = "label " + label + " twice", false;
            // A comma just before the closing brace is accepted, so a{x="1",} reads like a{x="1"}.
            if (pos < line.size() && line[pos] == ',') ++pos;
            else if (pos < line.size() && line[pos] != '}') return why = "no comma between labels", false;
        }
        // Only reached when the line ended inside the braces.
        if (pos >= line.size()) return why = "unterminated label set", false;
        ++pos;
    }
    // At least one space must follow the name or the label set; any further spaces are skipped.
    if (pos >= line.size() || line[pos] != ' ') return why = "no space before the value", false;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    // The value runs to the next space, and whatever follows that single space is the timestamp.
    // "a 1 " leaves an empty timestamp and "a 1  5" one starting with a space, and both are
    // refused.
    size_t end = line.find(' ', pos);
    std::string valueText = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!readValue(valueText, s.value)) return why = "bad value '" + valueText + "'", false;
    if (end != std::string::npos) {
        std::string stamp = line.substr(end + 1);
        // The timestamp is only checked for digits and minus signs; it is not kept.
        if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string::npos)
            return why = "bad timestamp", false;
    }
    return true;
}

// Whether a sample named `name` belongs to the family `f`.
inline bool belongs(const ExpoFamily& f, const std::string& name) {
    // The bare name belongs to every type but histogram, which includes summary quantile lines and
    // families declared only by HELP, whose type is empty.
    if (name == f.name) return f.type != "histogram";
    auto suffixed = [&](const char* suffix) { return name == f.name + suffix; };
    // A histogram owns only its three suffixed series.
    if (f.type == "histogram") return suffixed("_bucket") || suffixed("_sum") || suffixed("_count");
    // Any other family, counter included, owns no suffixed name: foo_total is outside a family
    // named foo.
    if (f.type == "summary") return suffixed("_sum") || suffixed("_count");
    return false;
}
}  // namespace exposition_detail

// Parses `text` into `out`; false with the line number and reason in `why`.
inline bool parseExposition(const std::string& text, Exposition& out, std::string* why) {
    using namespace exposition_detail;
    // out is cleared first, so after a failure it holds only what came before the bad line.
    out = Exposition{};
    std::string reason;
    auto fail = [&](int lineNumber, const std::string& r) {
        if (why) *why = "line " + std::to_string(lineNumber) + ": " + r;
        return false;
    };
    // After this check every line, the last one included, ends in a line break, so the search
    // below always finds one.
    if (!text.empty() && text.back() != '\n') return fail(0, "the text does not end with a line break");
    // Keys of every series seen so far, across all families.
    std::map<std::string, bool> seenSeries;
    size_t pos = 0;
    int lineNumber = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (line.empty()) continue;
        if (line.find('\r') != std::string::npos) return fail(lineNumber, "carriage return");
        // Comment lines other than HELP and TYPE are ignored wherever they stand.
        if (line[0] == '#') {
            bool help = line.rfind("# HELP ", 0) == 0, type = line.rfind("# TYPE ", 0) == 0;
            if (!help && !type) continue;  // a plain comment
            // Both prefixes are seven characters long.
            size_t at = 7;
            std::string name;
            if (!readName(line, at, name, true)) return fail(lineNumber, "bad metric name");
            // The name must be followed by a space or by the end of the line.
            if (at < line.size() && line[at] != ' ') return fail(lineNumber, "bad metric name");
            std::string rest = at < line.size() ? line.substr(at + 1) : "";
            // A HELP and a TYPE of the same name in a row go to one family; the same name after
            // another family's declaration counts as a repeat.
            ExpoFamily* f = out.families.empty() ? nullptr : &out.families.back();
            if (!f || f->name != name) {
                if (out.family(name)) return fail(lineNumber, name + " declared twice");
                out.families.push_back(ExpoFamily{name, "", "", false, {}});
                f = &out.families.back();
            }
            if (help) {
                // A second HELP, or one after the family's first sample, is refused; the same
                // rules hold for TYPE below.
                if (!f->help.empty() || !f->samples.empty()) return fail(lineNumber, "HELP of " + name + " again or late");
                f->help = rest;
                f->helpBeforeType = f->type.empty();
            } else {
                static const char* types[] = {"counter", "gauge", "histogram", "summary", "untyped"};
                bool known = false;
                for (const char* t : types) known = known || rest == t;
                if (!known) return fail(lineNumber, "unknown type '" + rest + "'");
                if (!f->type.empty() || !f->samples.empty()) return fail(lineNumber, "TYPE of " + name + " again or late");
                f->type = rest;
            }
            continue;
        }
        ExpoSample s;
        if (!readSample(line, s, reason)) return fail(lineNumber, reason);
        // Samples attach only to the most recently declared family, so a sample before any HELP or
        // TYPE, or one whose family was declared and then left, is refused.
        if (out.families.empty() || !belongs(out.families.back(), s.name))
            return fail(lineNumber, s.name + " outside its declared family");
        std::string key = s.name;
        // Labels come from a sorted map, so a{x="1",y="2"} and a{y="2",x="1"} give the same key
        // and count as one series; the two control characters keep the name, label names and
        // values apart.
        for (const auto& [k, v] : s.labels) key += "\x01" + k + "\x02" + v;
        if (seenSeries[key]) return fail(lineNumber, "series " + s.name + " twice");
        seenSeries[key] = true;
        out.families.back().samples.push_back(std::move(s));
    }
    return true;
}
