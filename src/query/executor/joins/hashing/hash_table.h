// A build table of join keys to build rows: one entry per distinct key in an
// open-addressed array (linear probing), the rows of a key chained in
// ascending row order. A key of one integer column is kept in its entry as
// the integer itself, so a probe of integers usually reads one entry and no
// build cell; any other key keeps its 64-bit hash and every candidate is
// confirmed by comparing the key cells.
//
// A build key with a column of integer words spanning a range not much
// wider than the rows (the usual generated or serial key) is instead kept by
// position: one slot per value of the range holds the key's first row, so a
// probe reads one slot and no hash is computed, and probes in key order read
// the slots in order. Further key columns are then compared along the rows
// of that value; with several integer key columns the first one whose
// values are few per row is kept by position, and the form is declined when
// every one's rows per value are many. Both forms give the same rows in the same order.
// A key of two columns kept by position whose other column is of integer
// words lays each value's rows side by side with that column's word, so
// that a probe reads one slot and one line of candidates, not a build cell
// and a link per candidate scattered over the build.
//
// With `sparse_positions` (the "keyslots" family), the position form also
// takes a key whose span is up to 32 slots per build row (and at most 2^25
// slots): the build side of a filtered table joined on its serial key (the
// orders of one year probed by their lines). Four bytes a slot are then up
// to about twice the hashed form's memory, but a probe costs no hash and no
// collision walk, and probes in key order read the slots in order.
// Past 32 (up to 128) slots per row, a key of one column is kept by rank
// instead: a mark per value of the range with the marks counted per word,
// and the slots of the marked values alone, in key order. A probe tests
// its value's mark and counts the marks below it in one word; the build
// writes about a quarter of a byte per value of the range and a slot per
// distinct key, neither hashing nor walking collisions.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/memory.h"
#include "common/rank_bitmap.h"
#include "query/executor/joins/hashing/key_hash.h"

namespace zarn::query::joins {

// The hash of a row over further key columns; none when one is NULL.
std::optional<uint64_t> extra_keys_hash(uint64_t h, const std::vector<KeyCells>* extra, int64_t row);

class KeyHashTable {
 public:
  // Rows whose key (or one of the `extra` keys, a key of several columns)
  // is NULL or equal to nothing (NaN) are not entered.
  // `by_position` false keeps the hashed form whatever the keys.
  explicit KeyHashTable(const KeyCells& build, const std::vector<KeyCells>* extra = nullptr,
                        bool by_position = true, bool sparse_positions = false);

  // Whether the keys are kept by position (see above).
  bool by_position() const { return direct_; }
  // Whether those positions are ranks among the marked values (see above).
  bool by_rank() const { return ranked_; }

  // Calls f(build_row) for every build row whose key equals the probe cell,
  // in ascending build-row order. With extra keys, `probe_extra` holds the
  // probe's cells of the same keys, in the same order.
  template <class F>
  void for_each_match(const KeyCells& probe, int64_t row, F&& f,
                      const std::vector<KeyCells>* probe_extra = nullptr) const {
    if (probe.is_null(row)) return;
    if (direct_) return direct_matches(probe, row, f, probe_extra);
    if (words_ && word_probe(probe, probe_extra)) {
      const uint64_t w = probe.word(row);
      uint64_t h = seeded_word_hash(w);
      uint64_t w2 = 0;
      if (words_ == 2) {
        const KeyCells& second = (*probe_extra)[0];
        if (second.is_null(row)) return;
        w2 = second.word(row);
        h = pair_hash(h, w2);
      }
      for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
        const Entry& e = entries_[i];
        if (e.head == kEnd) return;
        if (e.tag == w && e.tag2 == w2) return rows_of(e, f);
      }
    }
    std::optional<uint64_t> h = probe.hash(row);
    if (extra_) h = extra_keys_hash(*h, probe_extra, row);
    if (!h) return;
    for (uint64_t i = *h & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.head == kEnd) return;
      // Entries of integer words hold the words, not the hash.
      if (!words_ && e.tag != *h) continue;
      if (!probe.equal(row, build_, e.head)) continue;
      bool all = true;
      for (size_t k = 0; extra_ && all && k < extra_->size(); ++k)
        all = (*probe_extra)[k].equal(row, (*extra_)[k], e.head);
      if (all) return rows_of(e, f);
    }
  }
  // The first build row of the rows whose key equals the probe cell, which
  // stands for that key (equal keys give the same row); none without a
  // match. Keys of one column only: no further key column is compared.
  std::optional<uint32_t> first_match(const KeyCells& probe, int64_t row) const {
    std::optional<uint32_t> first;
    for_each_match(probe, row, FirstOnly{&first});
    return first;
  }
  bool contains(const KeyCells& probe, int64_t row, const std::vector<KeyCells>* probe_extra = nullptr) const {
    bool found = false;
    for_each_match(probe, row, [&](uint32_t) { found = true; }, probe_extra);
    return found;
  }
  // The matches of probe rows [from, to), appended to `probe_rows` and
  // `build_rows` as for_each_match gives them (ascending probe row, each
  // row's build rows ascending), for the two forms a probe reads without
  // a hash or a link: one integer key by position whose values hold one
  // build row each, and a key of two integer columns side by side, probed
  // by integer words of the build's domains. False, nothing appended, for
  // any other form: the caller probes row by row.
  bool append_matches(const KeyCells& probe, const std::vector<KeyCells>& probe_extra, int64_t from, int64_t to,
                      std::vector<uint32_t>& probe_rows, std::vector<uint32_t>& build_rows) const;
  // For keys by position: brings the link to a value's second build row
  // into the cache, and with further key columns the first build row's
  // cells of those columns, reading the row's slot (a hint run between
  // prefetch() and the probe, once the slot is cached). Without the link a
  // value of several rows stalls the probe on it: a build in key order keeps
  // the value's further rows and cells on the lines already fetched.
  void prefetch_rows(const KeyCells& probe, int64_t row, const std::vector<KeyCells>* probe_extra = nullptr) const {
    if (!direct_) return;
    const KeyCells& at = pos_ < 0 ? probe : (*probe_extra)[static_cast<size_t>(pos_)];
    if (!at.integer_words() || at.domain() != positional().domain()) return;
    uint64_t slot = at.word(row) - base_;
    if (!starts_.empty()) {
      if (slot < slots_ && starts_[slot] < candidates_.size()) prefetch_hint(&candidates_[starts_[slot]]);
      return;
    }
    if (ranked_) {
      if (slot >= slots_) return;
      const int64_t rank = marks_.rank(slot);
      if (rank < 0) return;
      slot = static_cast<uint64_t>(rank);
      // The mark was fetched ahead, the key's slot not: reading it would stall.
      prefetch_hint(&heads_[slot]);
      if (next_.empty()) return;
    }
    if (slot >= heads_.size() || heads_[slot] == kEnd) return;
    const uint32_t head = heads_[slot] & ~kMoreRows;
    if (heads_[slot] & kMoreRows) prefetch_hint(next_.data() + head);
    if (!extra_) return;
    if (pos_ >= 0) build_.prefetch_cell(head);
    for (size_t k = 0; k < extra_->size(); ++k)
      if (static_cast<int>(k) != pos_) (*extra_)[k].prefetch_cell(head);
  }
  // Brings the entry a probe of this row starts at into the cache (a hint:
  // probes run ahead of their lookups by a few rows).
  void prefetch(const KeyCells& probe, int64_t row, const std::vector<KeyCells>* probe_extra = nullptr) const {
    if (direct_) {
      const KeyCells& at = pos_ < 0 ? probe : (*probe_extra)[static_cast<size_t>(pos_)];
      if (!at.integer_words() || at.domain() != positional().domain()) return;
      const uint64_t slot = at.word(row) - base_;
      if (slot < slots_) prefetch_hint(ranked_ ? marks_.word_of(slot) : starts_.empty() ? &heads_[slot] : &starts_[slot]);
      return;
    }
    if (!words_ || !word_probe(probe, probe_extra)) return;
    uint64_t h = seeded_word_hash(probe.word(row));
    if (words_ == 2) h = pair_hash(h, (*probe_extra)[0].word(row));
    prefetch_hint(&entries_[h & mask_]);
  }

 private:
  static constexpr uint32_t kEnd = UINT32_MAX;
  // The hashed form's ranges of slots filled side by side.
  static constexpr size_t kPartitions = 64;
  template <class Place>
  void place_partitioned(const memory::ScratchVector<uint64_t>& hashes, const memory::ScratchVector<uint8_t>& entered,
                         Place& place);
  // A visitor that stops at a key's first row: its rows are not walked.
  struct FirstOnly {
    std::optional<uint32_t>* out;
    void operator()(uint32_t r) const { *out = r; }
  };
  template <class F>
  static constexpr bool first_only = std::is_same_v<std::remove_cvref_t<F>, FirstOnly>;
  // No initializers: a table's entries are set empty side by side once
  // allocated (one thread touching every page of a large table cost as
  // much as filling it).
  struct Entry {
    uint64_t tag;   // the (first) integer key, or the key's hash
    uint64_t tag2;  // the second integer of a key of two, else 0
    uint32_t head;  // first build row of the key; kEnd: empty entry
    uint32_t more;  // 1 when further rows follow in next_
  };
  // The probe's keys are integer words of the build's domains.
  bool word_probe(const KeyCells& probe, const std::vector<KeyCells>* probe_extra) const {
    if (!probe.integer_words() || probe.domain() != build_.domain()) return false;
    if (words_ == 1) return true;
    const KeyCells& second = (*probe_extra)[0];
    return second.integer_words() && second.domain() == (*extra_)[0].domain();
  }
  // The hash of a key of two integer words, as extra_keys_hash gives it.
  static uint64_t pair_hash(uint64_t first_hash, uint64_t second_word);
  // Rows by position: a slot holds the first row of its value, with
  // kMoreRows set when next_ chains further rows.
  static constexpr uint32_t kMoreRows = 0x80000000U;
  bool build_by_position(int pos, bool sparse);
  // The rank form over `slots` values from base_ (one key column).
  void build_by_rank(uint64_t slots);
  // The side-by-side form of a two-column key (see above), over `slots`
  // values from base_; false where the chained form declines too.
  bool build_side_by_side(uint64_t slots);
  struct Candidate {
    uint64_t word;  // the row's cell of the key column not kept by position
    uint32_t row;
  };
  // The key column compared along a value's rows (a key of two columns).
  const KeyCells& compared() const { return pos_ < 0 ? (*extra_)[0] : build_; }
  template <class F>
  void side_by_side_matches(const KeyCells& probe, int64_t row, uint64_t slot, F& f,
                            const std::vector<KeyCells>* probe_extra) const {
    const KeyCells& other = pos_ < 0 ? (*probe_extra)[0] : probe;
    const uint32_t from = starts_[slot], to = starts_[slot + 1];
    if (other.integer_words() && other.domain() == compared().domain()) {
      if (other.is_null(row)) return;
      const uint64_t w = other.word(row);
      for (uint32_t c = from; c < to; ++c) {
        if (candidates_[c].word != w) continue;
        f(candidates_[c].row);
        if (first_only<F>) return;
      }
      return;
    }
    for (uint32_t c = from; c < to; ++c) {
      if (!other.equal_fast(row, compared(), candidates_[c].row)) continue;
      f(candidates_[c].row);
      if (first_only<F>) return;
    }
  }
  template <class F>
  void direct_matches(const KeyCells& probe, int64_t row, F& f, const std::vector<KeyCells>* probe_extra) const {
    const KeyCells& at = pos_ < 0 ? probe : (*probe_extra)[static_cast<size_t>(pos_)];
    if (at.is_null(row) || at.domain() != positional().domain()) return;
    uint64_t slot;
    if (at.integer_words()) {
      slot = at.word(row) - base_;
    } else {
      // A whole number in 64 bits can equal a build word; nothing else can.
      std::optional<int64_t> v = at.whole_value(row);
      if (!v) return;
      slot = static_cast<uint64_t>(*v) - base_;
    }
    if (slot >= slots_) return;
    if (!starts_.empty()) return side_by_side_matches(probe, row, slot, f, probe_extra);
    if (ranked_) {
      const int64_t rank = marks_.rank(slot);
      if (rank < 0) return;
      slot = static_cast<uint64_t>(rank);
    }
    const uint32_t head = heads_[slot];
    if (head == kEnd) return;
    auto visit = [&](uint32_t r) {
      if (pos_ >= 0 && !probe.equal_fast(row, build_, r)) return;
      for (size_t k = 0; extra_ && k < extra_->size(); ++k)
        if (static_cast<int>(k) != pos_ && !(*probe_extra)[k].equal_fast(row, (*extra_)[k], r)) return;
      f(r);
    };
    visit(head & ~kMoreRows);
    if (first_only<F> || !(head & kMoreRows)) return;
    for (uint32_t r = next_[head & ~kMoreRows]; r != kEnd; r = next_[r]) visit(r);
  }
  // The key column kept by position: the first, or extra key pos_.
  const KeyCells& positional() const { return pos_ < 0 ? build_ : (*extra_)[static_cast<size_t>(pos_)]; }
  template <class F>
  void rows_of(const Entry& e, F& f) const {
    f(e.head);
    if (first_only<F> || !e.more) return;
    for (uint32_t r = next_[e.head]; r != kEnd; r = next_[r]) f(r);
  }

  const KeyCells& build_;
  const std::vector<KeyCells>* extra_;
  // 1 or 2 when the key is that many integer columns: entries keyed by the
  // integers; 0 otherwise.
  int words_ = 0;
  memory::ScratchVector<Entry> entries_;  // power-of-two size, at most half full
  memory::ScratchVector<uint32_t> next_;  // per build row: the next row of its key
  uint64_t mask_ = 0;
  bool direct_ = false;
  int pos_ = -1;                           // the key column by position (-1: the first)
  uint64_t base_ = 0;                      // its least word
  memory::ScratchVector<uint32_t> heads_;  // per value from base_ (by position), or per rank
  uint64_t slots_ = 0;                     // values from base_ (by position)
  // By rank: the values present marked; heads_ holds one slot per mark.
  bool ranked_ = false;
  RankBitmap marks_;
  // Side by side: value v's candidates are [starts_[v], starts_[v + 1]),
  // in ascending row; rows with a NULL in either column are left out.
  memory::ScratchVector<uint32_t> starts_;
  memory::ScratchVector<Candidate> candidates_;
};

}  // namespace zarn::query::joins
