// tarvo query-hash: the allow-list hash of a query (32 lower-case hex digits).
#include <iostream>
#include <string>

#include "command.h"
#include "gql/query/query_hash/query_hash.h"

namespace tarvo::cli {
namespace {

// Declared early so that kQueryHash can refer to it.
int runQueryHash(const Args& args);

const Command kQueryHash{
    "query-hash",
    "print the allow-list hash of a GraphQL query",
    "tarvo query-hash FILE   (FILE \"-\" reads standard input)",
    runQueryHash,
};

int runQueryHash(const Args& args) {
  std::string path;
  bool havePath = false;
  for (const std::string& a : args) {
    // Only arguments longer than one character count as flags, which leaves "-" usable as FILE.
    if (a.size() > 1 && a[0] == '-') return UsageError(kQueryHash, "unknown flag " + a);
    // Two files would leave it unclear whose hash was printed, so a second one is an error.
    if (havePath) return UsageError(kQueryHash, "more than one FILE");
    path = a;
    havePath = true;
  }
  if (!havePath) return UsageError(kQueryHash, "missing FILE");
  const std::string text = ReadInput(path);
  query::QueryHash h = query::HashQueryString(text);
  // The hash is printed only when Err is unset, so a failure leaves standard output empty.
  if (h.Err) {
    std::cerr << h.Err.Text() << "\n";
    return 1;
  }
  std::cout << h.Hash << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kQueryHash);

}  // namespace tarvo::cli
