// The setup secrets, in memory only: the one of the pending claim request (given only to the
// caller that filed it) and the one of the last claim made with a code. The owner token of the
// setup window is minted only against the secret of the claim that opened the window.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace orvo::api {

class SetupSecrets {
 public:
  // A fresh random secret; none when there are no random bytes.
  static std::optional<std::string> New();

  // The secret of a newly filed request, made fresh and kept; "" for a repeat of the pending
  // request, whose secret only its filer learns; none when there are no random bytes.
  std::optional<std::string> FileRequest(const std::string& requestID);
  // A claim made with a code: forgets the pending request and keeps the claim's secret.
  void ClaimedWithCode(std::string secret);
  // The given secret is the one of the claim that opened the setup window: the pending request's
  // when opener is its id, the code claim's when opener is "".
  bool Opens(const std::string& opener, const std::string& given) const;
  // Forgets every secret (the server is unclaimed).
  void Forget();

 private:
  mutable std::mutex mu_;
  std::string requestID_, requestSecret_;
  std::string claimSecret_;
};

}  // namespace orvo::api
