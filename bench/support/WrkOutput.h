#pragma once

#include <cctype>
#include <sstream>
#include <string>

namespace kestrova {

// The figures the benchmarks take from wrk's text report (run with --latency).
struct WrkFigures {
  double requestsPerSecond = 0;
  double p99Milliseconds = 0;
  double socketErrors = 0;  // connect, read, write and timeout errors together
  double non2xx = 0;
  double requests = 0;  // answers read, whatever their status
  double seconds = 0;   // how long the load ran

  // Answers with a 2xx or 3xx status per second: an over-capacity 503 is quick to send and must not
  // count as served.
  double successfulPerSecond() const { return seconds > 0 ? (requests - non2xx) / seconds : 0; }
};

// wrk prints latencies with their unit ("850.00us", "1.20ms", "2.00s").
inline double wrkMilliseconds(const std::string& text) {
  const double value = std::stod(text);
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

inline WrkFigures parseWrkOutput(const std::string& output) {
  WrkFigures figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (line.find(" requests in ") != std::string::npos) {
      // "  123456 requests in 5.00s, 1.20MB read"
      std::string word;
      figures.requests = std::stod(first);
      words >> word >> word >> word;
      figures.seconds = wrkMilliseconds(word.substr(0, word.find(','))) / 1000;
    } else if (first == "Requests/sec:") {
      words >> figures.requestsPerSecond;
    } else if (first == "99%") {
      std::string value;
      words >> value;
      figures.p99Milliseconds = wrkMilliseconds(value);
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      for (std::string word; words >> word;) {
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) figures.socketErrors += std::stod(word);
      }
    } else if (first == "Non-2xx") {
      // "Non-2xx or 3xx responses: N"
      std::string word;
      while (words >> word) {
      }
      figures.non2xx = std::stod(word);
    }
  }
  return figures;
}

}  // namespace kestrova
