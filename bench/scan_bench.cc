// Mapped filter scans over one table file of 16 row groups of 65,536 rows:
// plain, bit-packed and sorted integers, floats, plain and dictionary
// strings. Prints milliseconds per scan (the best of several runs) and the
// rows each scan found; then the fused kernels' rows per second on one core
// beside one core's read bandwidth.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/aggregates/row_masks.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "kernels/fused/packed_predicates.h"
#include "storage/file/mmap_scan/multi_predicate.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

using namespace zarn::storage;

namespace {

// With kRows this makes 16 * 65,536 = 1,048,576 rows in the table.
constexpr uint64_t kGroups = 16;
constexpr uint64_t kRows = 65536;

// Writes the table file and answers its path.
std::string write_table(const std::filesystem::path& dir) {
  // The fixed seed makes each run of the program write the same column values.
  std::mt19937_64 rng(7);
  TableSchema schema;
  for (auto [name, code] : {std::pair{"i", type_code::kInt64}, {"k", type_code::kInt64}, {"seq", type_code::kInt64},
                            {"f", type_code::kFloat64}, {"s", type_code::kString}, {"d", type_code::kStringDict}})
    schema.add_column(name, code);
  // The header's place is held by zeros, so that file.size() is already the true file offset for
  // the blocks that follow. The real header is copied in at the end.
  std::vector<uint8_t> file(kHeaderSize, 0);
  FileFooter footer;
  footer.schema = schema;
  // Row ids start at 1 and run on across the groups: the second group begins at 65,537.
  uint64_t next_id = 1;
  for (uint64_t g = 0; g < kGroups; ++g) {
    ColumnData::Int64 i, k, seq;
    ColumnData::Float64 f;
    // Offsets start with a 0, so n rows have n + 1 entries and text r is the bytes from offsets[r]
    // to offsets[r + 1].
    ColumnData::String s{{0}, {}}, d{{0}, {}};
    std::vector<uint64_t> ids;
    for (uint64_t r = 0; r < kRows; ++r) {
      ids.push_back(next_id++);
      // i spreads over the full 64-bit range, while k stays below 1000 and so fits in 10 bits.
      i.values.push_back(static_cast<int64_t>(rng()));
      k.values.push_back(static_cast<int64_t>(rng() % 1000));
      // seq is the row's position in the table, so the value ranges of the groups do not overlap:
      // the second holds 65,536 to 131,071.
      seq.values.push_back(static_cast<int64_t>(g * kRows + r));
      f.values.push_back(static_cast<double>(rng() % 1000000) / 1000000.0);
      // s draws from 1000 distinct texts and d from 100, few enough for one-byte dictionary codes.
      const std::string sv = "v" + std::to_string(rng() % 1000), dv = "w" + std::to_string(rng() % 100);
      s.data.insert(s.data.end(), sv.begin(), sv.end());
      s.offsets.push_back(s.data.size());
      d.data.insert(d.data.end(), dv.begin(), dv.end());
      d.offsets.push_back(d.data.size());
    }
    // The order must match the order in which the columns were added to the schema: i, k, seq, f,
    // s, d. Only d is turned into a dictionary column.
    const std::vector<ColumnData> columns = {i, k, seq, f, s, *ColumnData(d).build_string_dict()};
    // file.size() is passed as the offset at which the block will start, so the block must be
    // appended before anything else is.
    auto encoded = encode_row_group_block({ids, columns, {}}, file.size(), block_codec::kNone, false);
    if (!encoded.ok()) {
      std::fprintf(stderr, "encode: %s\n", encoded.error().message.c_str());
      std::exit(1);
    }
    file.insert(file.end(), encoded->block.begin(), encoded->block.end());
    // The three footer lists run in parallel: entry g of each describes row group g.
    footer.row_groups.push_back(encoded->meta);
    footer.chunk_index.push_back(encoded->chunk_index);
    footer.zone_maps.push_back(row_group_zone_map(columns, kRows));
  }
  FileHeader header;
  header.row_count = kGroups * kRows;
  // Taken before the footer is appended, when the end of the blocks is exactly where the footer
  // will begin.
  header.footer_offset = file.size();
  header.column_count = static_cast<uint32_t>(schema.columns.size());
  header.row_group_count = kGroups;
  auto footer_bytes = footer.encode();
  file.insert(file.end(), footer_bytes->begin(), footer_bytes->end());
  const auto head = header.to_bytes();
  // Overwrites the zeros held at the start, now that the footer offset and the counts are known.
  std::copy(head.begin(), head.end(), file.begin());
  const std::string path = (dir / "bench.zarn").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  return path;
}

// Runs a scan seven times and prints the shortest time with the rows found. The clock is read
// before the result is checked, but the first result without a value ends the measurement: its
// error message is printed, or "not applicable" when it is no error.
template <class Scan>
void measure(const char* name, Scan scan) {
  double best = 1e30;
  uint64_t found = 0;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto got = scan();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!got.ok()) {
      std::printf("%-34s %s\n", name, got.is_error() ? got.error().message.c_str() : "not applicable");
      return;
    }
    // A scan that answers a uint64_t has counted the rows itself; for any other answer the number
    // of elements is the count.
    if constexpr (std::is_same_v<std::decay_t<decltype(got.value())>, uint64_t>) found = got.value();
    else found = got.value().size();
  }
  std::printf("%-34s %8.2f ms  %8llu rows\n", name, best, static_cast<unsigned long long>(found));
}

// The fused kernels' selection words over every row group on one core
// (groups opened and leaves bound included): rows per second, and the
// bytes of stored codes they read per second, beside one core's plain read
// of memory.
void measure_kernel(const char* name, OnDemandStorage& t, const ScanFilter& where, double code_bytes_per_row) {
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return;
  const FileFooter& f = **footer;
  const auto test = compile_row_test(where, f.schema);
  if (!test) return;
  // Collects the columns the test reads, so that open_group is asked for these and no others.
  std::vector<size_t> columns;
  row_test_columns(*test, columns);
  double best = 1e30;
  uint64_t passed = 0;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto mapped = MappedTable::lock(t);
    if (!mapped.ok() || !*mapped) return;
    // Reset in each run, so the printed count is that of one pass over the table and not of seven.
    passed = 0;
    for (uint64_t g = 0; g < f.row_groups.size(); ++g) {
      auto group = open_group((*mapped)->bytes(), f, g, columns);
      if (!group.ok()) return;
      auto bound = bind_packed_test(*test, *group, f.schema);
      if (!bound.ok()) {
        std::printf("%-34s not covered\n", name);
        return;
      }
      // Each word carries the result for 64 rows, and the division rounds up so that a partly
      // filled last word is included: 65,536 rows give 1024 words, 100 rows would give 2. The set
      // bits are the rows that passed.
      for (uint64_t w = 0; w < (group->rows + 63) / 64; ++w)
        passed += static_cast<uint64_t>(std::popcount(packed_test_word(bound.value(), w)));
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The rates rest on the whole table's row count, not on the rows that passed. At 1.25 bytes a
  // row, one pass covers 1,048,576 * 1.25 = 1,310,720 bytes of codes.
  const double rows = double(kGroups * kRows);
  std::printf("%-34s %8.2f ms  %8llu rows  %7.0f M rows/s per core  %5.2f GB/s of codes\n", name, best * 1e3,
              static_cast<unsigned long long>(passed), rows / best / 1e6, rows * code_bytes_per_row / best / 1e9);
}

// One core summing 256 MiB of 8-byte words: the read bandwidth beside
// which the kernels' rates stand.
void measure_memory_read() {
  // 32 * 2^20 words of 8 bytes are 268,435,456 bytes.
  std::vector<uint64_t> words(uint64_t{32} << 20);
  // The product wraps modulo 2^64, which is well defined for unsigned integers.
  for (size_t k = 0; k < words.size(); ++k) words[k] = k * 0x9E3779B97F4A7C15ull;
  double best = 1e30;
  uint64_t sum = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t w : words) sum += w;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Printing part of the sum keeps it in use; otherwise the compiler could drop the summing loop
  // and leave nothing to time.
  std::printf("%-34s %8.2f ms  %7.2f GB/s per core (checksum %llu)\n", "memory read, 256 MiB", best * 1e3,
              double(words.size() * 8) / best / 1e9, static_cast<unsigned long long>(sum & 0xFF));
}

}  // namespace

int main() {
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zarn_scan_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = write_table(dir);
  auto opened = OnDemandStorage::open(path, Durability::Fast);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  // t refers to the storage held by opened, which therefore has to live until the last scan.
  OnDemandStorage& t = **opened;
  const std::vector<int64_t> small_ints = {1, 2, 3};
  const std::vector<std::string> two_s = {"v7", "v8"}, two_d = {"w7", "w8"};
  // Dividing before multiplying keeps the value inside int64_t, where min * 49 would overflow. The
  // result is about -9.04e18.
  const int64_t low = std::numeric_limits<int64_t>::min() / 50 * 49;
  measure("range i (1%, plain)", [&] { return mmap_range_scan(t, "i", std::nullopt, double(low), double(low) * 0.98 + 1e17); });
  measure("range k (1%, bit-packed)", [&] { return mmap_range_scan(t, "k", std::nullopt, 10, 19); });
  // 70,000 to 70,999 lies wholly within the second group, so the minimum and maximum of the other
  // 15 rule them out.
  measure("range seq (zone maps keep 1 group)", [&] { return mmap_range_scan(t, "seq", std::nullopt, 70000, 70999); });
  measure("range f (1%, plain)", [&] { return mmap_range_scan(t, "f", std::nullopt, 0.5, 0.51); });
  // About half of the values of i are positive, far more than 100 rows, so the limit and not the
  // range sets the count.
  measure("range i limit 100", [&] { return mmap_range_scan(t, "i", 100, 0, 1e30); });
  measure("IN k (3 values)", [&] { return mmap_in_scan(t, "k", small_ints, std::nullopt); });
  measure("s = 'v7' (plain)", [&] { return mmap_string_eq_scan(t, "s", "v7", std::nullopt); });
  measure("d = 'w7' (dictionary)", [&] { return mmap_string_eq_scan(t, "d", "w7", std::nullopt); });
  measure("s IN (2 values)", [&] { return mmap_string_in_scan(t, "s", two_s, std::nullopt); });
  measure("d IN (2 values)", [&] { return mmap_string_in_scan(t, "d", two_d, std::nullopt); });
  measure("count d IN (2 values)", [&] { return mmap_string_in_count(t, "d", two_d); });
  // The three tests meet different storage: packed integers, dictionary codes and a sorted column
  // whose values 1, 2 and 3 occur only in the first group.
  const std::vector<MultiScanPredicate> chain = {MultiScanPredicate::range("k", 10, 19),
                                                 MultiScanPredicate::string_equal("d", "w7"),
                                                 MultiScanPredicate::integer_in("seq", small_ints)};
  measure("k range OR d = OR seq IN", [&] { return multi_predicate_scan(t, chain, std::nullopt); });
  // k: 10-bit packed codes; d: 1-byte dictionary codes; i: plain 8-byte values.
  auto cmp = [](const char* c, ScanOperator op, int64_t v) {
    return ScanFilter(ScanFilter::Compare{c, op, ScanValue::from_int(v)});
  };
  // Measured first, so that its line stands above the kernel rates to be held against it.
  measure_memory_read();
  measure_kernel("kernel: k < 500 (bit-packed)", t, cmp("k", ScanOperator::Lt, 500), 10.0 / 8);
  measure_kernel("kernel: k IN (3 values) (bit-packed)", t,
                 ScanFilter(ScanFilter::In{"k", {ScanValue::from_int(1), ScanValue::from_int(2), ScanValue::from_int(3)}}),
                 10.0 / 8);
  measure_kernel("kernel: d IN (2 values) (dictionary)", t,
                 ScanFilter(ScanFilter::In{"d", {ScanValue::from_string("w7"), ScanValue::from_string("w8")}}), 1.0);
  measure_kernel("kernel: i > 0 (plain)", t, cmp("i", ScanOperator::Gt, 0), 8.0);
  // The row is charged with the codes of both columns, 1.25 + 1.0 = 2.25 bytes.
  measure_kernel("kernel: k < 500 AND d IN (2 values)", t,
                 ScanFilter::both(cmp("k", ScanOperator::Lt, 500),
                                  ScanFilter(ScanFilter::In{"d", {ScanValue::from_string("w7"), ScanValue::from_string("w8")}})),
                 10.0 / 8 + 1.0);
  // The table is still open here; on POSIX systems a file may be removed while open or mapped, and
  // its storage is released once the last use ends.
  std::filesystem::remove_all(dir);
  return 0;
}
