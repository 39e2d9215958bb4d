// tarvo mask: masks personal data in a response body the way the agent does
// before the body goes back to a client.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "controlplane/model/enums.h"
#include "sidecar/validator/pii.h"

namespace tarvo::cli {
namespace {

int runMask(const Args& args);

const Command kMask{
    "mask",
    "mask social-security and payment-card numbers in a response body",
    "tarvo mask --pii KIND[,KIND...] [FILE|-]   (KIND: SSN, CreditCard; the body is read "
    "from FILE, or from standard input when FILE is absent or \"-\")",
    runMask,
};

int runMask(const Args& args) {
  std::string kindsText;
  bool haveKinds = false;
  std::string file = "-";
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pii") {
      if (i + 1 >= args.size()) return UsageError(kMask, "--pii needs a value");
      // A repeated --pii replaces the earlier list and does not add to it.
      kindsText = args[++i];
      haveKinds = true;
    } else if (a.rfind("--pii=", 0) == 0) {
      // 6 is the length of "--pii=", so "--pii=SSN" leaves "SSN".
      kindsText = a.substr(6);
      haveKinds = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kMask, "unknown flag " + a);
    } else if (haveFile) {
      return UsageError(kMask, "more than one FILE");
    } else {
      file = a;
      haveFile = true;
    }
  }
  if (!haveKinds) return UsageError(kMask, "missing --pii");
  std::vector<controlplane::PII> kinds;
  std::string_view rest = kindsText;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma, comma is npos and substr takes all that is left; rest then becomes empty
    // and ends the loop. "SSN,CreditCard" gives "SSN" first, then "CreditCard".
    std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty pieces are skipped, so "SSN," yields one kind.
    if (name.empty()) continue;
    auto kind = controlplane::ParsePII(name);
    // An unknown kind ends the command here, before any input is read.
    if (!kind.ok()) return UsageError(kMask, kind.error().Text());
    kinds.push_back(*kind);
  }
  std::string body = ReadInput(file);
  // The masking works on body in place, and the same string is printed next.
  sidecar::validator::MaskPIIWithPatternMatcher(body, kinds);
  std::cout << body;
  // A newline is added only when the body does not already end in one; an empty body prints as a
  // single newline.
  if (body.empty() || body.back() != '\n') std::cout << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kMask);

}  // namespace tarvo::cli
