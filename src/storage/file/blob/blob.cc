#include "storage/file/blob/blob.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "common/files/fs.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/header.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/column_data.h"
#include "common/files/fs_faults.h"

namespace zarn::storage {

namespace {

namespace stdfs = std::filesystem;

// A file descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting a failed close (which may mean lost writes).
  Status close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error("close " + path, errno);
    return ok_status();
  }

 private:
  int fd_;
};

Status write_all(int fd, BlobView data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = zarn::fs::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

Error short_read() { return unexpected_eof("failed to fill whole buffer"); }

Result<uint64_t> file_size(int fd, const std::string& path) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return os_error("stat " + path, errno);
  return static_cast<uint64_t>(sb.st_size);
}

// Reads exactly `count` bytes at `position`. The file's size bounds the
// request before anything is allocated, so a damaged descriptor cannot ask
// for more memory than the file holds.
Result<BlobBytes> read_exact_at(int fd, uint64_t position, uint64_t count, const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd, path));
  if (position > size || count > size - position) return short_read();
  BlobBytes out(count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read " + path, errno);
    }
    if (n == 0) return short_read();
    done += static_cast<size_t>(n);
  }
  return out;
}

Status sync_dir(const stdfs::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("open directory " + dir.string(), errno);
  return fs::sync_fd(fd.get(), dir.string());
}

// Creates `dir` and its missing parents (mode 0o777 before the umask). When
// durable, the entry of a directory made here is synced into its parent.
Status ensure_dir(const stdfs::path& dir, bool durable) {
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return ok_status();
  stdfs::create_directories(dir, ec);
  if (ec) return os_error("create directory " + dir.string(), ec.value());
  if (!durable) return ok_status();
  const stdfs::path parent = dir.parent_path();
  return sync_dir(parent.empty() ? stdfs::path(".") : parent);
}

template <size_t N>
void append_hex(std::string& out, uint64_t v) {
  static_assert(N <= 32);
  char buf[33];
  // Wider fields than 16 digits are zero-padded on the left.
  std::snprintf(buf, sizeof buf, "%0*llx", static_cast<int>(N), static_cast<unsigned long long>(v));
  out += buf;
}

Result<std::string> md5_hex(BlobView payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(payload.data(), payload.size(), digest, &digest_len, EVP_md5(), nullptr) != 1) {
    return other_error("MD5 digest failed");
  }
  std::string out;
  for (unsigned int i = 0; i < digest_len; ++i) append_hex<2>(out, digest[i]);
  return out;
}

// "{crc}-{length}.blob", the tail both object name forms share.
std::string object_name_tail(uint32_t crc, uint64_t length) {
  std::string out;
  append_hex<8>(out, crc);
  out += '-';
  out += std::to_string(length);
  out += ".blob";
  return out;
}

std::string pack_path_in(const stdfs::path& blob_dir) { return (blob_dir / kBlobPackFileName).string(); }

bool all_of_class(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the two name shapes the writers make are accepted, so a locator can
// never leave the "objects" directory (no separator, no "..", no absolute
// path) nor name a file the writers did not create.
bool is_object_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".blob";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  name.remove_suffix(kSuffix.size());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto hex_of = [](std::string_view s, size_t digits) { return s.size() == digits && all_of_class(s, is_lower_hex); };
  const std::string_view length = parts.back();
  if (length.size() > 20 || !all_of_class(length, is_digit)) return false;
  if (parts.size() == 3) return hex_of(parts[0], 32) && hex_of(parts[1], 8);
  if (parts.size() == 4) return hex_of(parts[0], 32) && hex_of(parts[1], 16) && hex_of(parts[2], 8);
  return false;
}

// Writes a large payload into the "objects" directory under the first name
// from `next_name` that is free. The bytes go to a private temporary file first and
// are linked under the final name only once complete (and synced when
// durable), so a name that exists always holds a whole payload: a crash or a
// failed write can never leave a truncated object that a later store of the
// same content would take as present. Linking fails when the name exists,
// which keeps the create-new rule. Answers the name used; `same_content`
// means an existing name already holds these bytes.
template <class NextName>
Result<std::string> write_object(const stdfs::path& objects_dir, BlobView payload, bool durable,
                                 bool same_content, NextName next_name) {
  static std::atomic<uint64_t> temp_counter{0};
  const std::string temp = (objects_dir / (".tmp-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(temp_counter.fetch_add(1)))).string();
  {
    OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return os_error("create " + temp, errno);
    Status st = write_all(fd.get(), payload, temp);
    if (st.ok() && durable) st = fs::sync_fd(fd.get(), temp);
    if (st.ok()) st = fd.close(temp);
    if (!st.ok()) {
      ::unlink(temp.c_str());
      return std::move(st).error();
    }
  }
  for (;;) {
    std::string name = next_name();
    const std::string target = (objects_dir / name).string();
    if (::link(temp.c_str(), target.c_str()) == 0 || (errno == EEXIST && same_content)) {
      ::unlink(temp.c_str());
      return name;
    }
    if (errno != EEXIST) {
      Error e = os_error("create " + target, errno);
      ::unlink(temp.c_str());
      return e;
    }
  }
}

// Writes made while storing: which directories exist, the open pack, and
// what must be synced before the descriptors are answered.
class BlobWriter {
 public:
  explicit BlobWriter(const BlobTable& table)
      : table_(table), blob_dir_(blob_dir_path(table.table_path)), objects_dir_(blob_dir_ / kBlobObjectsDirName) {}

  // Appends to "packed.blob" and answers the payload's offset in it.
  Result<uint64_t> append_packed(BlobView payload) {
    if (pack_.get() < 0) ZARN_TRY(open_pack());
    const uint64_t offset = pack_end_;
    ZARN_TRY(write_all(pack_.get(), payload, pack_path_));
    pack_end_ += payload.size();
    pack_dirty_ = true;
    return offset;
  }

  template <class NextName>
  Result<std::string> store_object(BlobView payload, bool same_content, NextName next_name) {
    if (!objects_ready_) {
      ZARN_TRY(ensure_dir(blob_dir_, table_.durable));
      ZARN_TRY(ensure_dir(objects_dir_, table_.durable));
      objects_ready_ = true;
    }
    ZARN_ASSIGN_OR_RETURN(std::string name,
                          write_object(objects_dir_, payload, table_.durable, same_content, next_name));
    objects_dirty_ = true;
    return name;
  }

  bool object_exists(const std::string& name) const {
    std::error_code ec;
    return stdfs::exists(objects_dir_ / name, ec);
  }

  // Makes what was written durable: the pack's bytes, and the directory
  // entries of new objects and of a pack created here.
  Status finish() {
    if (!table_.durable) return ok_status();
    if (pack_dirty_) ZARN_TRY(fs::sync_fd(pack_.get(), pack_path_));
    if (pack_created_) ZARN_TRY(sync_dir(blob_dir_));
    if (objects_dirty_) ZARN_TRY(sync_dir(objects_dir_));
    return ok_status();
  }

 private:
  Status open_pack() {
    ZARN_TRY(ensure_dir(blob_dir_, table_.durable));
    pack_path_ = pack_path_in(blob_dir_);
    pack_created_ = !fs::exists(pack_path_);
    pack_.reset(::open(pack_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (pack_.get() < 0) return os_error("open " + pack_path_, errno);
    off_t end = ::lseek(pack_.get(), 0, SEEK_END);
    if (end < 0) return os_error("seek " + pack_path_, errno);
    pack_end_ = static_cast<uint64_t>(end);
    return ok_status();
  }

  const BlobTable& table_;
  stdfs::path blob_dir_;
  stdfs::path objects_dir_;
  std::string pack_path_;
  OwnedFd pack_;
  uint64_t pack_end_ = 0;
  bool pack_created_ = false;
  bool pack_dirty_ = false;
  bool objects_ready_ = false;
  bool objects_dirty_ = false;
};

// The locator length field is 32 bits wide: a payload that does not fit it
// (possible only for tables in memory) would be stored cut short.
Result<BlobBytes> inline_descriptor(BlobView payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return invalid_input("Blob of {} bytes is too large to keep inline", payload.size());
  }
  return BlobDescriptor::encode(BlobMode::Inline, payload.size(), crc32_of(payload), payload);
}

BlobBytes packed_descriptor(uint64_t length, uint32_t crc, uint64_t offset) {
  uint8_t locator[8];
  std::memcpy(locator, &offset, sizeof offset);
  return BlobDescriptor::encode(BlobMode::Packed, length, crc, locator);
}

BlobBytes dedicated_descriptor(uint64_t length, uint32_t crc, const std::string& name) {
  return BlobDescriptor::encode(BlobMode::Dedicated, length, crc,
                                BlobView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Nanoseconds since the Unix epoch, 0 for a clock set before it.
uint64_t batch_time_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::atomic<uint64_t> g_batch_object_counter{0};

BlobBytes slice(BlobView bytes, uint64_t start, uint64_t count) {
  auto first = bytes.begin() + static_cast<ptrdiff_t>(start);
  return BlobBytes(first, first + static_cast<ptrdiff_t>(count));
}

Error length_mismatch() { return invalid_data("Blob length mismatch"); }

// Bytes start .. start + count of a descriptor's payload, with
// start + count <= length. `whole` asks for the full payload, whose length
// the caller checks.
Result<BlobBytes> read_descriptor_bytes(const BlobDescriptor& d, uint64_t start, uint64_t count, bool whole,
                                        BlobReadContext& context) {
  switch (d.mode) {
    case static_cast<uint8_t>(BlobMode::Inline):
      if (whole) return BlobBytes(d.locator.begin(), d.locator.end());
      if (start + count > d.locator.size()) return invalid_data("Inline blob shorter than its descriptor length");
      return slice(d.locator, start, count);
    case static_cast<uint8_t>(BlobMode::Packed): {
      if (d.locator.size() != 8) return invalid_data("Invalid packed blob descriptor");
      const uint64_t offset = load_le<uint64_t>(d.locator.data());
      // The payload's extent must be addressable; the range lies inside it.
      uint64_t blob_end = 0;
      if (!add_fits(offset, d.length, blob_end)) return invalid_data("Invalid packed blob descriptor");
      ZARN_ASSIGN_OR_RETURN(int fd, context.pack_fd());
      return read_exact_at(fd, offset + start, count, pack_path_in(context.blob_dir()));
    }
    case static_cast<uint8_t>(BlobMode::Dedicated): {
      std::string_view name(reinterpret_cast<const char*>(d.locator.data()), d.locator.size());
      if (!is_object_name(name)) return invalid_data("Invalid dedicated blob object id");
      const std::string path = (context.objects_dir() / name).string();
      OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) return os_error("open " + path, errno);
      if (whole) {
        // A file of another size cannot be the payload; say so before
        // reading (and allocating for) any of it.
        ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd.get(), path));
        if (size != d.length) return length_mismatch();
      }
      return read_exact_at(fd.get(), start, count, path);
    }
    case static_cast<uint8_t>(BlobMode::External):
      return invalid_data("External blob URI descriptors are not materialized locally");
    default:
      return invalid_data("Unknown blob descriptor mode");
  }
}

}  // namespace

// --- descriptor ------------------------------------------------------------

BlobBytes BlobDescriptor::encode(BlobMode mode, uint64_t length, uint32_t checksum, BlobView locator) {
  ByteCursor out;
  out.write(kBlobMagic.data(), kBlobMagic.size());
  out.write_u8(kBlobDescriptorVersion);
  out.write_u8(static_cast<uint8_t>(mode));
  out.write_u64(length);
  out.write_u32(checksum);
  out.write_u32(static_cast<uint32_t>(locator.size()));
  out.write(locator);
  return out.take_buffer();
}

std::optional<BlobDescriptor> BlobDescriptor::parse(BlobView cell) {
  if (cell.size() < kBlobDescriptorFixedSize) return std::nullopt;
  if (!std::equal(kBlobMagic.begin(), kBlobMagic.end(), cell.begin())) return std::nullopt;
  if (cell[4] != kBlobDescriptorVersion) return std::nullopt;
  const uint32_t locator_length = load_le<uint32_t>(cell.data() + 18);
  if (locator_length > cell.size() - kBlobDescriptorFixedSize) return std::nullopt;
  BlobDescriptor d;
  d.mode = cell[5];
  d.length = load_le<uint64_t>(cell.data() + 6);
  d.checksum = load_le<uint32_t>(cell.data() + 14);
  d.locator = cell.subspan(kBlobDescriptorFixedSize, locator_length);
  return d;
}

std::optional<BlobDescriptor> BlobDescriptor::decode(BlobView cell) {
  auto d = parse(cell);
  if (d && d->mode > static_cast<uint8_t>(BlobMode::External)) return std::nullopt;
  return d;
}

std::filesystem::path blob_dir_path(const std::filesystem::path& table_path) {
  std::filesystem::path dir = table_path;
  dir += ".blobs";
  return dir;
}

// --- writers ---------------------------------------------------------------

BlobTable blob_table_of(const OnDemandStorage& storage) {
  return BlobTable{storage.path(), storage.is_memory(), storage.durability() != Durability::Fast};
}

Result<BlobBytes> blob_store_value(const BlobTable& table, BlobView payload) {
  const uint64_t length = payload.size();
  if (length <= kBlobInlineLimit || table.is_memory) return inline_descriptor(payload);
  const uint32_t crc = crc32_of(payload);

  BlobWriter writer(table);
  if (length <= kBlobPackedLimit) {
    ZARN_ASSIGN_OR_RETURN(uint64_t offset, writer.append_packed(payload));
    ZARN_TRY(writer.finish());
    return packed_descriptor(length, crc, offset);
  }
  ZARN_ASSIGN_OR_RETURN(std::string md5, md5_hex(payload));
  const std::string name = md5 + "-" + object_name_tail(crc, length);
  // The name is the content: an existing object already holds these bytes.
  if (!writer.object_exists(name)) {
    ZARN_TRY(writer.store_object(payload, /*same_content=*/true, [&] { return name; }));
    ZARN_TRY(writer.finish());
  }
  return dedicated_descriptor(length, crc, name);
}

Result<std::vector<BlobBytes>> blob_store_values(const BlobTable& table, std::span<const BlobView> payloads) {
  std::vector<BlobBytes> out;
  out.reserve(payloads.size());
  BlobWriter writer(table);
  std::string time_hex;
  for (BlobView payload : payloads) {
    const uint64_t length = payload.size();
    if (length <= kBlobInlineLimit || table.is_memory) {
      ZARN_ASSIGN_OR_RETURN(BlobBytes cell, inline_descriptor(payload));
      out.push_back(std::move(cell));
      continue;
    }
    const uint32_t crc = crc32_of(payload);
    if (length <= kBlobPackedLimit) {
      ZARN_ASSIGN_OR_RETURN(uint64_t offset, writer.append_packed(payload));
      out.push_back(packed_descriptor(length, crc, offset));
    } else {
      if (time_hex.empty()) append_hex<32>(time_hex, batch_time_ns());
      const std::string tail = object_name_tail(crc, length);
      auto next_name = [&] {
        std::string name = time_hex + "-";
        append_hex<16>(name, g_batch_object_counter.fetch_add(1));
        return name + "-" + tail;
      };
      ZARN_ASSIGN_OR_RETURN(std::string name, writer.store_object(payload, /*same_content=*/false, next_name));
      out.push_back(dedicated_descriptor(length, crc, name));
    }
  }
  ZARN_TRY(writer.finish());
  return out;
}

// --- readers ---------------------------------------------------------------

BlobReadContext::BlobReadContext(const std::filesystem::path& table_path)
    : blob_dir_(blob_dir_path(table_path)), objects_dir_(blob_dir_ / kBlobObjectsDirName) {}

BlobReadContext::~BlobReadContext() {
  if (pack_fd_ >= 0) ::close(pack_fd_);
}

Result<int> BlobReadContext::pack_fd() {
  if (pack_fd_ < 0) {
    const std::string path = pack_path_in(blob_dir_);
    pack_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pack_fd_ < 0) return os_error("open " + path, errno);
  }
  return pack_fd_;
}

Result<BlobBytes> blob_read_by_descriptor(BlobView cell, BlobReadContext& context,
                                          const std::optional<BlobRange>& range) {
  const std::optional<BlobDescriptor> d = BlobDescriptor::parse(cell);
  const uint64_t length = d ? d->length : cell.size();
  if (range) {
    if (range->start >= length) return BlobBytes{};
    uint64_t count = length - range->start;
    if (range->count) count = std::min(count, *range->count);
    if (!d) return slice(cell, range->start, count);
    return read_descriptor_bytes(*d, range->start, count, /*whole=*/false, context);
  }
  if (!d) return BlobBytes(cell.begin(), cell.end());
  ZARN_ASSIGN_OR_RETURN(BlobBytes bytes, read_descriptor_bytes(*d, 0, length, /*whole=*/true, context));
  if (bytes.size() != length) return length_mismatch();
  if (crc32_of(bytes) != d->checksum) return invalid_data("Blob checksum mismatch");
  return bytes;
}

Result<BlobBytes> blob_read(const std::filesystem::path& table_path, BlobView cell) {
  BlobReadContext context(table_path);
  return blob_read_by_descriptor(cell, context, std::nullopt);
}

Result<std::vector<std::optional<BlobBytes>>> read_blobs_by_descriptors(
    std::span<const std::optional<BlobView>> cells, std::span<const uint64_t> starts,
    std::optional<uint64_t> count, BlobReadContext& context) {
  if (cells.size() != starts.size()) return invalid_input("cells and starts must have the same length");
  std::vector<std::optional<BlobBytes>> out;
  out.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i]) {
      out.emplace_back();
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(BlobBytes bytes, blob_read_by_descriptor(*cells[i], context, BlobRange{starts[i], count}));
    out.emplace_back(std::move(bytes));
  }
  return out;
}

// --- stored cells ------------------------------------------------------------

std::optional<BlobBytes> binary_cell_at(const ColumnData& column, uint64_t row) {
  const auto* rows = column.get_if<ColumnData::Binary>();
  if (!rows || rows->offsets.size() < 2 || row >= rows->offsets.size() - 1) return std::nullopt;
  const uint64_t begin = rows->offsets[row], end = rows->offsets[row + 1];
  if (begin > end || end > rows->data.size()) return std::nullopt;
  return BlobBytes(rows->data.begin() + static_cast<ptrdiff_t>(begin),
                   rows->data.begin() + static_cast<ptrdiff_t>(end));
}

Result<std::optional<bool>> blob_null_in_row_groups(BlobView file, std::span<const RowGroupMeta> row_groups,
                                                    uint64_t position, std::span<const StorageTypeCode> columns,
                                                    size_t column) {
  const RowGroupMeta* group = nullptr;
  uint64_t row = position;
  for (const RowGroupMeta& g : row_groups) {
    if (row < g.row_count) {
      group = &g;
      break;
    }
    row -= g.row_count;
  }
  if (!group) return std::optional<bool>();

  uint64_t block_end = 0;
  if (!add_fits(group->offset, group->size, block_end) || block_end > file.size()) {
    return invalid_data("Blob null read RG extends past EOF");
  }
  const BlobView block = file.subspan(group->offset, group->size);
  ZARN_ASSIGN_OR_RETURN(RowGroupHeader header, RowGroupHeader::from_bytes(block));
  ZARN_ASSIGN_OR_RETURN(BlockBody stored, decompress_block(header.codec, block.subspan(kRowGroupHeaderSize)));
  const BlobView body = stored.bytes();

  if (column >= columns.size()) {
    return invalid_input("Blob column {} outside a schema of {} columns", column, columns.size());
  }
  const uint64_t rows = group->row_count;
  const uint64_t bitmap_len = bitmap_bytes(rows);
  // The id section (absent for implicit ids) and the deletion vector.
  const uint64_t head = (header.implicit_ids ? 0 : 8 * rows) + bitmap_len;
  if (body.size() < head) return invalid_data("Blob null read truncated row group");
  uint64_t pos = head;
  for (size_t j = 0; j < column; ++j) {
    // A body that ends here was written before this column (and the Blob
    // column after it) existed.
    if (pos == body.size()) return std::optional<bool>(false);
    if (body.size() - pos < bitmap_len) return invalid_data("Blob null read truncated null bitmap");
    pos += bitmap_len;
    const BlobView chunk = body.subspan(pos);
    ZARN_ASSIGN_OR_RETURN(uint64_t chunk_len, header.encoded ? skip_column_encoded(chunk, columns[j])
                                                             : skip_bytes_typed(chunk, columns[j]));
    uint64_t next = 0;
    if (!add_fits(pos, chunk_len, next)) return invalid_data("Blob null read column offset overflow");
    if (next > body.size()) return invalid_data("Blob null read column data truncated");
    pos = next;
  }
  const uint64_t byte = pos + row / 8;
  if (byte >= body.size()) return std::optional<bool>(false);
  return std::optional<bool>(((body[byte] >> (row % 8)) & 1) != 0);
}

}  // namespace zarn::storage
