// Channel conversions: raw values to physical values and to texts.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

namespace {

bool inRange(double x, double lo, double hi, bool rawIsFloat) {
  return rawIsFloat ? (x >= lo && x < hi) : (x >= lo && x <= hi);
}

bool parseNumber(const std::string& text, double& out) {
  std::string t = trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  auto res = std::from_chars(b, e, out);
  return res.ec == std::errc() && res.ptr == e;
}

// Ranges [v[stride i], v[stride i + 1]] for i < n: each well formed and below the next one.
bool rangesAscending(const std::vector<double>& v, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(v[stride * i] <= v[stride * i + 1])) return false;
    if (i + 1 < n && !(v[stride * i + 1] < v[stride * (i + 1)])) return false;
  }
  return true;
}

// The first i in [first, n) for which before(i) is false, before being true up to some index and
// false from there on.
template <typename Before>
std::size_t partitionPoint(std::size_t first, std::size_t n, Before before) {
  while (first < n) {
    const std::size_t mid = first + (n - first) / 2;
    if (before(mid)) {
      first = mid + 1;
    } else {
      n = mid;
    }
  }
  return first;
}

// For ascending ranges without overlap: the only one that can hold x (the last one starting at
// or below x), or n.
std::size_t candidateRange(const std::vector<double>& v, std::size_t stride, std::size_t n,
                           double x) {
  if (std::isnan(x)) return n;
  const std::size_t above = partitionPoint(0, n, [&](std::size_t i) { return v[stride * i] <= x; });
  return above == 0 ? n : above - 1;
}

// Value at x of a table of (key, value) pairs, at least one: the value of the first or last key
// outside the keys, else interpolated between the two keys around x, or without interpolation
// the value of the nearer key (the lower one when x lies halfway). Ascending keys allow a search.
double tableValue(const std::vector<double>& v, bool ascending, bool interpolate, double x) {
  const std::size_t n = v.size() / 2;
  if (x <= v[0]) return v[1];
  if (x >= v[2 * (n - 1)]) return v[2 * (n - 1) + 1];
  // The scan below stops at the first key not below x (at once for a NaN).
  std::size_t from = 1;
  if (ascending && !std::isnan(x))
    from = partitionPoint(1, n, [&](std::size_t i) { return v[2 * i] < x; });
  for (std::size_t i = from; i < n; ++i) {
    const double k0 = v[2 * (i - 1)], k1 = v[2 * i];
    if (x > k1) continue;
    if (x == k1) return v[2 * i + 1];
    if (interpolate) {
      return v[2 * (i - 1) + 1] + (v[2 * i + 1] - v[2 * (i - 1) + 1]) * (x - k0) / (k1 - k0);
    }
    return (x - k0) <= (k1 - x) ? v[2 * (i - 1) + 1] : v[2 * i + 1];
  }
  return v[2 * (n - 1) + 1];
}

// Value at x of a table of (lower, upper, value) ranges followed by the default value (v not
// empty): the value of the first range holding x, else the default. Ascending ranges without
// overlap allow a search.
double rangeValue(const std::vector<double>& v, bool ascending, double x, bool rawIsFloat) {
  const std::size_t n = v.size() / 3;
  if (ascending) {
    const std::size_t i = candidateRange(v, 3, n, x);
    return i < n && inRange(x, v[3 * i], v[3 * i + 1], rawIsFloat) ? v[3 * i + 2] : v.back();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (inRange(x, v[3 * i], v[3 * i + 1], rawIsFloat)) return v[3 * i + 2];
  }
  return v.back();
}

// Index of the reference chosen by a value-to-text or range-to-text table; refs.size()-1 for
// the default.
std::size_t pickText(const ConversionImpl& cc, double x, bool rawIsFloat) {
  std::size_t n = cc.refs.empty() ? 0 : cc.refs.size() - 1;
  if (cc.ascending && cc.type == 7) {
    const std::size_t m = std::min(n, cc.values.size());
    if (std::isnan(x)) return n;
    const std::size_t i = partitionPoint(0, m, [&](std::size_t k) { return cc.values[k] < x; });
    return i < m && cc.values[i] == x ? i : n;
  }
  if (cc.ascending && cc.type == 8) {
    const std::size_t m = std::min(n, cc.values.size() / 2);
    const std::size_t i = candidateRange(cc.values, 2, m, x);
    return i < m && inRange(x, cc.values[2 * i], cc.values[2 * i + 1], rawIsFloat) ? i : n;
  }
  if (cc.type == 7) {
    for (std::size_t i = 0; i < n && i < cc.values.size(); ++i) {
      if (cc.values[i] == x) return i;
    }
  } else {
    for (std::size_t i = 0; i < n && 2 * i + 1 < cc.values.size(); ++i) {
      if (inRange(x, cc.values[2 * i], cc.values[2 * i + 1], rawIsFloat)) return i;
    }
  }
  return n;
}

}  // namespace

void ConversionImpl::settleLookup() {
  const std::vector<double>& v = values;
  const std::size_t n = refs.empty() ? 0 : refs.size() - 1;
  ascending = false;
  switch (type) {
    case 4:
    case 5:
      ascending = true;
      for (std::size_t i = 0; i + 1 < v.size() / 2; ++i)
        if (!(v[2 * i] <= v[2 * (i + 1)])) ascending = false;
      break;
    case 6:
      ascending = rangesAscending(v, 3, v.size() / 3);
      break;
    case 7:
      ascending = true;
      for (std::size_t i = 0; i + 1 < std::min(n, v.size()); ++i)
        if (!(v[i] <= v[i + 1])) ascending = false;
      break;
    case 8:
      ascending = rangesAscending(v, 2, std::min(n, v.size() / 2));
      break;
    default:
      break;
  }
}

bool ConversionImpl::toNumber(double x, bool rawIsFloat, double& out, int depth) const {
  const std::vector<double>& v = values;
  switch (type) {
    case 0:
      out = x;
      return true;
    case 1:
      if (v.size() < 2) return false;
      out = v[0] + v[1] * x;
      return true;
    case 2: {
      if (v.size() < 6) return false;
      double den = v[3] * x * x + v[4] * x + v[5];
      if (den == 0.0) return false;
      out = (v[0] * x * x + v[1] * x + v[2]) / den;
      return true;
    }
    case 4:
    case 5:
      if (v.size() / 2 == 0) return false;
      out = tableValue(v, ascending, type == 4, x);
      return true;
    case 6:
      if (v.empty()) return false;
      out = rangeValue(v, ascending, x, rawIsFloat);
      return true;
    case 7:
    case 8: {
      std::size_t i = pickText(*this, x, rawIsFloat);
      if (i < refs.size() && refs[i].present) {
        const Ref& r = refs[i];
        if (r.cc) {
          if (depth >= 8) return false;
          return r.cc->toNumber(x, rawIsFloat, out, depth + 1);
        }
        if (parseNumber(r.text, out)) return true;
      }
      out = x;  // a text that is no number: the raw value stands
      return true;
    }
    case 10:
    case 11:
      out = x;
      return true;
    default:  // algebraic and text input: not evaluated
      return false;
  }
}

bool ConversionImpl::toText(double x, bool rawIsFloat, std::string& out, int depth) const {
  if (type == 7 || type == 8) {
    std::size_t i = pickText(*this, x, rawIsFloat);
    if (i >= refs.size() || !refs[i].present) return false;
    const Ref& r = refs[i];
    if (r.cc) {
      if (depth >= 8) return false;
      if (r.cc->toText(x, rawIsFloat, out, depth + 1)) return true;
      double y;
      if (!r.cc->toNumber(x, rawIsFloat, y, depth + 1)) return false;
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, y);
      out.assign(buf, res.ptr);
      return true;
    }
    out = r.text;
    return true;
  }
  if (type == 11) {
    std::string joined;
    for (std::size_t i = 0; i < refs.size() && i < masks.size(); ++i) {
      if (!refs[i].cc) continue;
      std::uint64_t part = static_cast<std::uint64_t>(x) & masks[i];
      std::string t;
      if (!refs[i].cc->toText(static_cast<double>(part), false, t, depth + 1)) continue;
      if (!joined.empty()) joined += '|';
      if (!refs[i].cc->name.empty()) joined += refs[i].cc->name + "=";
      joined += t;
    }
    out = joined;
    return true;
  }
  return false;
}

}  // namespace mdf::detail
