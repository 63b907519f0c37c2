// Metrics registry and Prometheus text exposition (see svc_metrics.h).
#include "svc_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace jorvane::svc {

namespace {

// Keeps named metrics in a registry and renders them as Prometheus text. A full name such as
// a{b="c"} is parsed and checked, then get_or_add() returns the metric already stored under that
// text or creates one, refusing a name or family in use with another kind. expose() copies the
// entries under the lock, then reads values and writes the text without it. Summary and Histogram
// guard their own data with their own mutexes. MetricSet remembers the names registered through it
// so that clear() can remove them together.
enum Kind : int { kCounter, kGauge, kSummary, kHistogram };

const char* kind_name(int kind) {
  switch (kind) {
    case kCounter: return "counter";
    case kGauge: return "gauge";
    case kSummary: return "summary";
    default: return "histogram";
  }
}

// Family names may contain ':', label names may not; the colon flag picks the rule.
bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

bool valid_name(std::string_view s, bool colon) {
  if (s.empty() || !name_start(s[0], colon)) return false;
  return std::all_of(s.begin(), s.end(), [colon](char c) { return name_char(c, colon); });
}

Error bad_name(std::string_view full, const char* why) {
  return Error(format_text("invalid metric name %q: %s", {full, why}));
}

// Prometheus spells the special values NaN, +Inf and -Inf, so they are handled before to_chars(),
// which otherwise gives the shortest text that reads back as the same double.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Joins three sources in a fixed order: raw (ready-made label text), the metric's own labels, then
// one extra pair such as quantile or le. With raw x="1", label b="c" and le of 5 the result is
// {x="1",b="c",le="5"}. Only the metric's own values are escaped, so raw and extra_value must
// arrive ready to print. With nothing to show it returns an empty string, not "{}".
std::string label_text(const MetricName& n, std::string_view extra_name = {}, std::string_view extra_value = {},
                       std::string_view raw = {}) {
  if (n.labels.empty() && extra_name.empty() && raw.empty()) return "";
  std::string out = "{";
  bool first = true;
  if (!raw.empty()) {
    out += raw;
    first = false;
  }
  for (const auto& [k, v] : n.labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += escape_label_value(v);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

Result<MetricName> parse_metric_name(std::string_view full) {
  MetricName out;
  size_t brace = full.find('{');
  // Without a brace, find() gives npos and substr() takes the whole text as the family.
  out.family = std::string(full.substr(0, brace));
  if (!valid_name(out.family, true)) return bad_name(full, "bad family name");
  if (brace == std::string_view::npos) return out;
  if (full.back() != '}') return bad_name(full, "labels not closed");
  // The text between the braces: a{b="c"} has 8 characters and its brace at 1, so 5 are taken,
  // b="c". The check for a closing '}' above also rejects "a{", for which this length would wrap
  // around.
  std::string_view rest = full.substr(brace + 1, full.size() - brace - 2);
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return bad_name(full, "label without value");
    std::string_view key = rest.substr(0, eq);
    // Prometheus reserves label names that start with "__" for internal use.
    if (!valid_name(key, false) || key.substr(0, 2) == "__") return bad_name(full, "bad label name");
    rest.remove_prefix(eq + 1);
    if (rest.empty() || rest[0] != '"') return bad_name(full, "label value not quoted");
    std::string value;
    size_t i = 1;
    // Scans from after the opening quote to the first unescaped one. An escape consumes two
    // characters, so \" does not end the value, and commas, '=' or braces inside quotes are plain
    // text.
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      char c = rest[i];
      if (c == '\\') {
        if (++i == rest.size()) return bad_name(full, "bad escape");
        char e = rest[i];
        if (e == 'n') value += '\n';
        else if (e == '\\' || e == '"') value += e;
        else return bad_name(full, "bad escape");
      } else {
        value += c;
      }
    }
    // Running out of text means no closing quote was seen; this must be caught before the i + 1
    // below.
    if (i == rest.size()) return bad_name(full, "label value not closed");
    for (const auto& [k, v] : out.labels)
      if (k == key) return bad_name(full, "duplicate label");
    out.labels.emplace_back(std::string(key), std::move(value));
    rest.remove_prefix(i + 1);
    // A comma is required between labels, and one after the last label is accepted too: a{b="c",}
    // parses like a{b="c"}.
    if (!rest.empty()) {
      if (rest[0] != ',') return bad_name(full, "labels not separated by ','");
      rest.remove_prefix(1);
    }
  }
  return out;
}

// Writes the same three escapes that parse_metric_name() reads, so a parsed value prints back in a
// form that parses to the same value.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// ---- Summary ----

void Summary::trim(Clock::time_point now) {
  // The caller must hold mu_. Samples are appended at the back, so the outdated ones sit at the
  // front; a sample exactly window_ old is dropped, and if none is young enough the whole list is
  // emptied.
  auto cut = now - window_;
  auto first_kept = std::find_if(samples_.begin(), samples_.end(),
                                 [cut](const auto& s) { return s.first > cut; });
  samples_.erase(samples_.begin(), first_kept);
}

void Summary::observe(double v) {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  trim(now);
  // Bounds memory when samples arrive faster than they age out: the oldest goes first, so under
  // heavy load the summary covers less than the full window.
  if (samples_.size() >= kMaxSummarySamples) samples_.erase(samples_.begin());
  samples_.emplace_back(now, v);
}

Summary::Snapshot Summary::snapshot() {
  Snapshot out;
  std::vector<double> values;
  {
    std::lock_guard lock(mu_);
    // Trimming here as well as in observe() lets old samples expire even when no new ones come in.
    trim(clock_.now());
    values.reserve(samples_.size());
    for (const auto& s : samples_) values.push_back(s.second);
  }
  // Sorted after the lock is released, on a private copy, so that observing threads do not wait
  // for it.
  std::sort(values.begin(), values.end());
  for (double v : values) out.sum += v;
  out.count = values.size();
  for (double q : quantiles_) {
    // An empty window reports NaN for each quantile, while sum and count are 0.
    double value = NAN;
    if (!values.empty()) {
      // Nearest-rank method, so the result is a real sample and not an interpolation: with 10
      // values, q = 0.5 gives rank 5 and index 4, and q = 0.95 gives ceil(9.5) = 10 and index 9.
      // The clamp keeps the index inside the vector.
      size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
      value = values[std::clamp<size_t>(rank, 1, values.size()) - 1];
    }
    out.quantiles.emplace_back(q, value);
  }
  return out;
}

// ---- Histogram ----

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // observe() searches the bounds by bisection, so they must be sorted; removing duplicates avoids
  // two buckets with the same le label. The extra slot in counts_ takes values above the last
  // bound.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  counts_.assign(bounds_.size() + 1, 0);
}

void Histogram::observe(double v) {
  // Finds the first bound that is not below v, which makes upper bounds inclusive, as le requires.
  // With bounds {1, 5}, 5 lands in slot 1 and 7 in the overflow slot 2.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  std::lock_guard lock(mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot out;
  std::lock_guard lock(mu_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Slots are stored separately and summed here, because Prometheus buckets are cumulative:
    // counts {2, 3, 1} give 2 and 5. The overflow slot appears only in count, here 6, which
    // expose() prints as the +Inf bucket.
    cumulative += counts_[i];
    out.buckets.emplace_back(bounds_[i], cumulative);
  }
  out.sum = sum_;
  out.count = count_;
  return out;
}

// ---- Registry ----

struct Registry::Entry {
  // The kind tells which of the pointers or functions below is filled; a counter has either
  // counter or counter_fn, not both.
  int kind;
  MetricName name;
  std::shared_ptr<Counter> counter;
  std::function<uint64_t()> counter_fn;
  std::function<double()> gauge;
  std::shared_ptr<Summary> summary;
  std::shared_ptr<Histogram> histogram;
};

template <typename T, typename Make>
Result<std::shared_ptr<T>> Registry::get_or_add(std::string_view name, int kind, Make make) {
  auto parsed = parse_metric_name(name);
  if (!parsed) return parsed.error();
  // Held to the end, so the lookup, the family check and the insertion are one step and two
  // threads cannot both create the same name. make() also runs under it and must not call back
  // into the registry.
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  // A known name yields the object from its first registration; quantiles or bounds given later do
  // not change it.
  if (it != entries_.end()) {
    if (it->second->kind != kind)
      return Error(format_text("metric %q is already registered as a %s", {name, kind_name(it->second->kind)}));
    if constexpr (std::is_same_v<T, Counter>) {
      // Such an entry has no Counter object, so this returns an error where the caller would
      // otherwise get a null pointer.
      if (!it->second->counter) return Error(format_text("metric %q is a counter read through a function", {name}));
      return it->second->counter;
    }
    else if constexpr (std::is_same_v<T, Summary>) return it->second->summary;
    else if constexpr (std::is_same_v<T, Histogram>) return it->second->histogram;
    else return std::shared_ptr<T>();
  }
  // The exposition prints one TYPE line per family, so a{x="1"} and a{x="2"} must be of the same
  // kind even though they are separate entries.
  for (const auto& [other, entry] : entries_)
    if (entry->name.family == parsed->family && entry->kind != kind)
      return Error(format_text("metric family %q is already registered as a %s",
                               {parsed->family, kind_name(entry->kind)}));
  auto entry = std::make_shared<Entry>();
  entry->kind = kind;
  entry->name = std::move(parsed.value());
  // Fills the entry before it is inserted, so an exception while making it leaves the registry
  // unchanged.
  std::shared_ptr<T> made = make(*entry);
  entries_.emplace(std::string(name), std::move(entry));
  return made;
}

Result<std::shared_ptr<Counter>> Registry::counter(std::string_view name) {
  return get_or_add<Counter>(name, kCounter, [](Entry& e) {
    e.counter = std::make_shared<Counter>();
    return e.counter;
  });
}

Status Registry::gauge_func(std::string_view name, std::function<double()> value) {
  // A placeholder type: a function-backed metric has no object to return, so the pointer is null
  // and only success or failure of the result is used.
  struct None {};
  auto r = get_or_add<None>(name, kGauge, [&](Entry& e) {
    e.gauge = std::move(value);
    return std::shared_ptr<None>();
  });
  if (!r) return r.error();
  return Status::success();
}

Status Registry::counter_func(std::string_view name, std::function<uint64_t()> value) {
  struct None {};
  auto r = get_or_add<None>(name, kCounter, [&](Entry& e) {
    e.counter_fn = std::move(value);
    return std::shared_ptr<None>();
  });
  if (!r) return r.error();
  return Status::success();
}

Result<std::shared_ptr<Summary>> Registry::summary(std::string_view name, std::vector<double> quantiles,
                                                   std::chrono::seconds window) {
  for (double q : quantiles)
    if (!(q > 0 && q <= 1)) return Error(format_text("metric %q: quantile out of (0, 1]", {name}));
  return get_or_add<Summary>(name, kSummary, [&](Entry& e) {
    e.summary = std::make_shared<Summary>(clock_, window, std::move(quantiles));
    return e.summary;
  });
}

Result<std::shared_ptr<Histogram>> Registry::histogram(std::string_view name, std::vector<double> bounds) {
  for (double b : bounds)
    if (std::isnan(b)) return Error(format_text("metric %q: bucket bound is NaN", {name}));
  return get_or_add<Histogram>(name, kHistogram, [&](Entry& e) {
    e.histogram = std::make_shared<Histogram>(std::move(bounds));
    return e.histogram;
  });
}

void Registry::set_help(std::string_view family, std::string text) {
  std::lock_guard lock(mu_);
  // Replaces earlier text. The family need not be registered yet; the help is printed only once it
  // has a metric.
  help_[std::string(family)] = std::move(text);
}

void Registry::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  // Unknown names are ignored. Shared ownership keeps a removed Counter, Summary or Histogram
  // usable for those who still hold it, but it is no longer exposed.
  if (it != entries_.end()) entries_.erase(it);
}

bool Registry::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return entries_.find(name) != entries_.end();
}

std::string Registry::expose() const { return expose({}); }

std::string Registry::expose(std::string_view extra) const {
  // Copy the entries out so value functions run without the registry lock
  // (a gauge may read other metrics).
  std::vector<std::shared_ptr<Entry>> entries;
  std::map<std::string, std::string, std::less<>> help;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) entries.push_back(e);
    help = help_;
  }
  // Each family must come out as one block under its TYPE line. Ordering by full name would not
  // ensure that: a_b sorts between a and a{x="1"}, because '_' is less than '{'. The stable sort
  // keeps the registry's order within a family.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a->name.family < b->name.family; });
  std::string out;
  // Points into an entry that the local vector keeps alive, so a remove() in another thread cannot
  // leave it dangling.
  const std::string* family = nullptr;
  for (const auto& e : entries) {
    const MetricName& n = e->name;
    if (family == nullptr || *family != n.family) {
      family = &n.family;
      if (auto h = help.find(n.family); h != help.end()) {
        out += "# HELP " + n.family + " ";
        // Help text escapes only backslash and newline; unlike in label values, a quote stays as
        // it is.
        for (char c : h->second) {
          if (c == '\\') out += "\\\\";
          else if (c == '\n') out += "\\n";
          else out += c;
        }
        out += "\n";
      }
      out += "# TYPE " + n.family + " " + kind_name(e->kind) + "\n";
    }
    switch (e->kind) {
      case kCounter:
        out += n.family + label_text(n, {}, {}, extra) + " " +
               std::to_string(e->counter_fn ? e->counter_fn() : e->counter->get()) + "\n";
        break;
      case kGauge:
        out += n.family + label_text(n, {}, {}, extra) + " " + number_text(e->gauge()) + "\n";
        break;
      case kSummary: {
        // One snapshot supplies the quantiles, sum and count, so the lines describe the same
        // moment even while other threads observe.
        auto s = e->summary->snapshot();
        for (const auto& [q, v] : s.quantiles)
          out += n.family + label_text(n, "quantile", number_text(q), extra) + " " + number_text(v) + "\n";
        out += n.family + "_sum" + label_text(n, {}, {}, extra) + " " + number_text(s.sum) + "\n";
        out += n.family + "_count" + label_text(n, {}, {}, extra) + " " + std::to_string(s.count) + "\n";
        break;
      }
      default: {
        auto h = e->histogram->snapshot();
        for (const auto& [bound, c] : h.buckets)
          out += n.family + "_bucket" + label_text(n, "le", number_text(bound), extra) + " " + std::to_string(c) + "\n";
        out += n.family + "_bucket" + label_text(n, "le", "+Inf", extra) + " " + std::to_string(h.count) + "\n";
        out += n.family + "_sum" + label_text(n, {}, {}, extra) + " " + number_text(h.sum) + "\n";
        out += n.family + "_count" + label_text(n, {}, {}, extra) + " " + std::to_string(h.count) + "\n";
        break;
      }
    }
  }
  return out;
}

Registry& default_registry() {
  // Built on first use, and the language makes that initialisation safe when several threads
  // arrive at once.
  static Registry registry;
  return registry;
}

// ---- MetricSet ----

void MetricSet::note(std::string_view name) {
  std::lock_guard lock(mu_);
  // Asking for an existing metric succeeds too, so the same name can come here repeatedly; it is
  // kept once.
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
}

Result<std::shared_ptr<Counter>> MetricSet::counter(std::string_view name) {
  auto r = registry_.counter(name);
  // Only successful registrations are noted, so clear() does not remove a metric whose name was
  // refused here because it exists with another kind.
  if (r) note(name);
  return r;
}

Status MetricSet::gauge_func(std::string_view name, std::function<double()> value) {
  Status s = registry_.gauge_func(name, std::move(value));
  if (s) note(name);
  return s;
}

Status MetricSet::counter_func(std::string_view name, std::function<uint64_t()> value) {
  Status s = registry_.counter_func(name, std::move(value));
  if (s) note(name);
  return s;
}

Result<std::shared_ptr<Summary>> MetricSet::summary(std::string_view name, std::vector<double> quantiles,
                                                    std::chrono::seconds window) {
  auto r = registry_.summary(name, std::move(quantiles), window);
  if (r) note(name);
  return r;
}

Result<std::shared_ptr<Histogram>> MetricSet::histogram(std::string_view name, std::vector<double> bounds) {
  auto r = registry_.histogram(name, std::move(bounds));
  if (r) note(name);
  return r;
}

void MetricSet::clear() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // Swapping takes the names and leaves the set empty and ready for reuse. The removals then run
    // without this lock, so it is never held together with the registry's.
    names.swap(names_);
  }
  for (const auto& n : names) registry_.remove(n);
}

}  // namespace jorvane::svc
