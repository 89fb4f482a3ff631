#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// What the change feed refuses. invalidAnchor is the client's fault: the route answers it with 400
// "Bad Request" and the message as the body's text. unusableJournalEpoch means the sidecar's lineage
// cannot form an anchor; it is the server's fault and maps to 500.
class ProviderSnapshotChangeFeedError : public std::runtime_error {
 public:
  enum class Case { invalidAnchor, unusableJournalEpoch };

  static ProviderSnapshotChangeFeedError invalidAnchor(const std::string& since);  // "invalid since anchor: <since>"
  // "journal epoch cannot form a change anchor: <epoch>"
  static ProviderSnapshotChangeFeedError unusableJournalEpoch(const std::string& epoch);

  Case errorCase() const { return case_; }
  const std::string& text() const { return text_; }
  int httpStatus() const { return case_ == Case::invalidAnchor ? 400 : 500; }

  friend bool operator==(const ProviderSnapshotChangeFeedError& left, const ProviderSnapshotChangeFeedError& right) {
    return left.case_ == right.case_ && left.text_ == right.text_;
  }

 private:
  ProviderSnapshotChangeFeedError(Case errorCase, std::string text, const std::string& message)
      : std::runtime_error(message), case_(errorCase), text_(std::move(text)) {}

  Case case_;
  std::string text_;
};

}  // namespace kestrova
