/*
 * Builds, tears down and names columns for a filter tree whose AND and OR nodes own their two
 * children. Destruction moves children onto a heap-allocated list, so stack depth stays constant
 * however long the chain.
 */
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

ScanFilter ScanFilter::both(ScanFilter left, ScanFilter right) {
  return ScanFilter(And{std::make_unique<ScanFilter>(std::move(left)), std::make_unique<ScanFilter>(std::move(right))});
}

ScanFilter ScanFilter::either(ScanFilter left, ScanFilter right) {
  return ScanFilter(Or{std::make_unique<ScanFilter>(std::move(left)), std::make_unique<ScanFilter>(std::move(right))});
}

namespace {

// Moves the children of an AND / OR node into `out`.
void detach_children(ScanFilter& f, std::vector<ScanFilter::Ptr>& out) {
  // Null children are skipped because the destructor dereferences whatever it pops.
  auto take = [&](ScanFilter::Ptr& child) {
    if (child) out.push_back(std::move(child));
  };
  if (auto* a = std::get_if<ScanFilter::And>(&f.node)) {
    take(a->left);
    take(a->right);
  } else if (auto* o = std::get_if<ScanFilter::Or>(&f.node)) {
    take(o->left);
    take(o->right);
  }
}

}  // namespace

ScanFilter::~ScanFilter() {
  std::vector<Ptr> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    Ptr child = std::move(pending.back());
    pending.pop_back();
    // Emptied before it goes out of scope, the child finds nothing to descend into in its own
    // destructor.
    detach_children(*child, pending);
  }
}

std::string_view bare_column_ref(std::string_view ref) {
  auto strip_quotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  };
  ref = strip_quotes(ref);
  // "t"."Price" is first trimmed to t"."Price, then cut to "Price, so quotes must be stripped
  // again.
  if (size_t dot = ref.rfind('.'); dot != std::string_view::npos) ref = ref.substr(dot + 1);
  return strip_quotes(ref);
}

}  // namespace zarn::storage
