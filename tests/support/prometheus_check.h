/*
 * Reads a metrics page in one forward pass and stops at the first line that breaks a rule.
 * Metadata lines fill the help and type maps, and each sample is checked against what those maps
 * hold so far, so the order of lines matters. A set of already sampled metrics makes metadata that
 * follows a sample an error. After a failure the output still holds what was read before the bad
 * line.
 */
#ifndef SARN_TESTS_SUPPORT_PROMETHEUS_CHECK_H_
#define SARN_TESTS_SUPPORT_PROMETHEUS_CHECK_H_

// A small checker of the Prometheus text exposition format (0.0.4), enough
// for what sarnctl prints: "# HELP" and "# TYPE" lines, then samples
// "name{label="value",...} number".  Each metric needs exactly one HELP and
// one TYPE line before its first sample; counters end in _total; a
// histogram's samples are name_bucket{le="..."}, name_sum and name_count.

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sarn_test {

struct PromSample {
  // As printed: a histogram's sample keeps its ending, which must come off before a lookup in
  // PromText's maps.
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromText {
  std::map<std::string, std::string> help;  // metric -> help text
  std::map<std::string, std::string> type;  // metric -> counter, gauge, ...
  std::vector<PromSample> samples;
};

inline bool PromIsName(const std::string& s) {
  // The cast matters: a negative char passed to isdigit or isalnum is undefined behaviour.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  return true;
}

// Parses text into out; false with the offending line in err.
inline bool ParsePrometheus(const std::string& text, PromText* out, std::string* err) {
  // out is not cleared, so pass an empty one: metadata left from an earlier call would count as a
  // second HELP or TYPE.
  std::istringstream in(text);
  std::string line;
  std::set<std::string> sampled;
  // Checked up front because getline returns an unterminated last line like any other. Empty text
  // passes.
  if (!text.empty() && text.back() != '\n') {
    *err = "text does not end with a line end";
    return false;
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, metric, rest;
      words >> hash >> kind >> metric;
      std::getline(words, rest);
      // Extraction stops before the blank, leaving " counter"; without this the type comparisons
      // below would fail.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if ((kind != "HELP" && kind != "TYPE") || !PromIsName(metric)) continue;
      std::map<std::string, std::string>& table = kind == "HELP" ? out->help : out->type;
      if (table.count(metric) != 0 || sampled.count(metric) != 0) {
        *err = "second or late " + kind + " for " + metric + ": " + line;
        return false;
      }
      if (kind == "TYPE" && rest != "counter" && rest != "gauge" && rest != "untyped" &&
          rest != "histogram") {
        *err = "bad type: " + line;
        return false;
      }
      table[metric] = rest;
      continue;
    }
    PromSample s;
    std::size_t at = line.find_first_of("{ ");
    if (at == std::string::npos) {
      *err = "no value: " + line;
      return false;
    }
    s.name = line.substr(0, at);
    if (!PromIsName(s.name)) {
      *err = "bad metric name: " + line;
      return false;
    }
    if (line[at] == '{') {
      const std::size_t close = line.find('}', at);
      if (close == std::string::npos) {
        *err = "unclosed labels: " + line;
        return false;
      }
      std::string labels = line.substr(at + 1, close - at - 1);
      std::size_t p = 0;
      while (p < labels.size()) {
        const std::size_t eq = labels.find('=', p);
        if (eq == std::string::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"') {
          *err = "bad label: " + line;
          return false;
        }
        const std::size_t endq = labels.find('"', eq + 2);
        if (endq == std::string::npos) {
          *err = "unclosed label value: " + line;
          return false;
        }
        const std::string key = labels.substr(p, eq - p);
        if (!PromIsName(key) || s.labels.count(key) != 0) {
          *err = "bad or repeated label name: " + line;
          return false;
        }
        // For le="0.5",job="a": eq is 2 and endq 7, so the key is the 2 characters from 0 and the
        // value the 3 from 4. p then moves to the comma at 8 and on to 9.
        s.labels[key] = labels.substr(eq + 2, endq - eq - 2);
        p = endq + 1;
        if (p < labels.size()) {
          if (labels[p] != ',') {
            *err = "labels not separated by commas: " + line;
            return false;
          }
          ++p;
        }
      }
      at = close + 1;
    }
    if (at >= line.size() || line[at] != ' ') {
      *err = "no blank before the value: " + line;
      return false;
    }
    const std::string number = line.substr(at + 1);
    char* end = nullptr;
    s.value = std::strtod(number.c_str(), &end);
    // An empty number needs its own test, since end would then already point at the terminator.
    // Anything after the number, such as a timestamp, is refused.
    if (number.empty() || *end != '\0') {
      *err = "bad value: " + line;
      return false;
    }
    // A histogram's samples are its name with _bucket (labelled le), _sum
    // and _count.
    std::string metric = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string x = suffix;
      // A name with its own TYPE keeps its ending, so a gauge named jobs_count stays whole. With
      // lat typed histogram, lat_sum becomes lat, which has a TYPE, so no second ending is
      // removed.
      if (out->type.count(metric) == 0 && metric.size() > x.size() &&
          metric.compare(metric.size() - x.size(), x.size(), x) == 0 &&
          out->type.count(metric.substr(0, metric.size() - x.size())) != 0 &&
          out->type[metric.substr(0, metric.size() - x.size())] == "histogram") {
        metric = metric.substr(0, metric.size() - x.size());
        if (x == "_bucket" && s.labels.count("le") == 0) {
          *err = "histogram bucket without le: " + line;
          return false;
        }
      }
    }
    if (out->help.count(metric) == 0 || out->type.count(metric) == 0) {
      *err = "sample before its HELP and TYPE: " + line;
      return false;
    }
    const std::string& type = out->type[metric];
    if (type == "histogram" && metric == s.name) {
      *err = "histogram sample without _bucket, _sum or _count: " + line;
      return false;
    }
    // The size test comes first because size() - 6 would wrap around for a shorter name.
    if (type == "counter" && (s.name.size() < 6 || s.name.compare(s.name.size() - 6, 6, "_total") != 0)) {
      *err = "counter without _total: " + line;
      return false;
    }
    // Stores the histogram's base name, so a HELP for lat after a lat_bucket sample is caught as
    // late.
    sampled.insert(metric);
    out->samples.push_back(s);
  }
  return true;
}

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_PROMETHEUS_CHECK_H_
