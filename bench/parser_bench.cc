// Parser throughput: 100,000 distinct short statements, parsed one by one.
// Prints megabytes of SQL per second and microseconds per statement.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "query/sql_parser/parser.h"

int main() {
  std::vector<std::string> statements;
  statements.reserve(100000);
  size_t bytes = 0;
  // The four statement shapes take turns, 25,000 of each, and i appears in the text of each shape,
  // which keeps all statements distinct.
  for (int i = 0; i < 100000; ++i) {
    std::string s;
    switch (i % 4) {
      case 0: s = "SELECT a, b + " + std::to_string(i) + " AS c FROM t" + std::to_string(i % 97) +
                  " WHERE x > " + std::to_string(i) + " AND name LIKE 'n%' ORDER BY a DESC LIMIT 10"; break;
      // For i = 5 the values are 5, 'k5' and 2.500000, since to_string writes a double with six
      // decimals.
      case 1: s = "INSERT INTO events (id, kind, score) VALUES (" + std::to_string(i) + ", 'k" +
                  std::to_string(i % 13) + "', " + std::to_string(i * 0.5) + ")"; break;
      case 2: s = "UPDATE users SET visits = visits + 1 WHERE _id = " + std::to_string(i); break;
      default: s = "SELECT kind, COUNT(*), AVG(score) FROM events WHERE day BETWEEN " + std::to_string(i) +
                   " AND " + std::to_string(i + 7) + " GROUP BY kind HAVING COUNT(*) > 2"; break;
    }
    bytes += s.size();
    statements.push_back(std::move(s));
  }
  // A rejected statement is counted and the run goes on; any failure makes the exit status 1, so a
  // fast rate over refused input does not pass as success.
  size_t failures = 0;
  // The clock starts only after all texts are built, so their making is not measured.
  auto start = std::chrono::steady_clock::now();
  for (const auto& s : statements)
    if (!zarn::sql::parse_statement(s).ok()) ++failures;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Megabytes here are decimal, 1e6 bytes.
  std::printf("parsed %zu statements (%zu bytes) in %.3f s: %.1f MB/s, %.2f us/statement, %zu failures\n",
              statements.size(), bytes, secs, bytes / secs / 1e6, secs * 1e6 / statements.size(), failures);
  return failures ? 1 : 0;
}
