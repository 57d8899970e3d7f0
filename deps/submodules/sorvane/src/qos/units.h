/*
 * Gives spans, points in time, sizes and rates distinct types over a shared integer
 * representation, so mixing them wrongly fails to compile. Unit supplies comparison and the
 * infinity tests, RelativeUnit adds arithmetic within one type, and the concrete classes add named
 * factories and accessors. Infinities pass through the shared helpers, which check for them before
 * doing integer arithmetic. Size, rate and time meet in the free operators declared near the end.
 */
#pragma once

// Time, size and rate values of the congestion-control code. Each is one
// signed 64-bit count; the extreme values stand for plus and minus infinity.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace sorvane::webrtc {

namespace units_internal {

// These two counts are reserved: a value built from either one is infinite, whatever factory
// produced it.
constexpr int64_t kPlusInf = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinusInf = std::numeric_limits<int64_t>::min();

// Nearest integer, ties toward plus infinity: floor((v + d/2) / d).
constexpr int64_t DivRoundTiesUp(int64_t v, int64_t d) {
  // Infinities are returned unscaled; dividing them would turn them into ordinary finite values.
  if (v == kPlusInf) return kPlusInf;
  if (v == kMinusInf) return kMinusInf;
  // The wider type keeps the added half from overflowing near the 64-bit limits.
  const __int128 n = static_cast<__int128>(v) + d / 2;
  __int128 q = n / d;
  // Integer division truncates toward zero, so a negative remainder needs one step down to reach
  // the floor. With d = 1000, v = -501 gives n = -1, q = 0, then -1; v = -500 gives n = 0 and
  // stays 0. This relies on d being positive.
  if (n % d != 0 && n < 0) --q;
  return static_cast<int64_t>(q);
}

// Plus infinity is tested first and so wins over minus infinity. Just the infinities saturate: the
// sum of two finite counts must itself fit in 64 bits.
constexpr int64_t AddSaturating(int64_t a, int64_t b) {
  if (a == kPlusInf || b == kPlusInf) return kPlusInf;
  if (a == kMinusInf || b == kMinusInf) return kMinusInf;
  return a + b;
}

// Subtracting an infinity from itself gives plus infinity for either sign, because the first test
// matches both cases. Finite differences must fit in 64 bits.
constexpr int64_t SubSaturating(int64_t a, int64_t b) {
  if (a == kPlusInf || b == kMinusInf) return kPlusInf;
  if (a == kMinusInf || b == kPlusInf) return kMinusInf;
  return a - b;
}

// value × factor, rounded to nearest with halves away from zero.
inline int64_t Scale(int64_t v, double factor) {
  if (v == kPlusInf || v == kMinusInf) {
    // As in the rate-by-time product, zero times infinity is zero. Otherwise a negative factor
    // flips the sign.
    if (factor == 0) return 0;
    const bool positive = (v == kPlusInf) == (factor > 0);
    return positive ? kPlusInf : kMinusInf;
  }
  const double r = std::round(static_cast<double>(v) * factor);
  // The bound is 2^63, which a double represents exactly although the largest int64_t is not
  // representable. Testing before the cast matters, since converting an out-of-range double to an
  // integer is undefined.
  if (r >= 9.2233720368547758e18) return kPlusInf;
  if (r <= -9.2233720368547758e18) return kMinusInf;
  return static_cast<int64_t>(r);
}

// T is the concrete class deriving from this template, so factories and operators return and
// accept that class rather than a common base. That is what stops a size from being compared with
// a rate.
template <typename T>
class Unit {
 public:
  static constexpr T PlusInfinity() { return FromRaw(kPlusInf); }
  static constexpr T MinusInfinity() { return FromRaw(kMinusInf); }
  static constexpr T Zero() { return FromRaw(0); }

  constexpr bool IsPlusInfinity() const { return value_ == kPlusInf; }
  constexpr bool IsMinusInfinity() const { return value_ == kMinusInf; }
  constexpr bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  constexpr bool IsFinite() const { return !IsInfinite(); }
  constexpr bool IsZero() const { return value_ == 0; }

  friend constexpr bool operator==(T a, T b) { return a.value_ == b.value_; }
  // Since infinities are the extreme counts, plain integer order already places them below and
  // above the finite values.
  friend constexpr auto operator<=>(T a, T b) { return a.value_ <=> b.value_; }

 protected:
  constexpr explicit Unit(int64_t v) : value_(v) {}
  // Calls the private constructor of T, which is why each concrete class declares Unit a friend.
  static constexpr T FromRaw(int64_t v) { return T(v); }
  int64_t value_;
};

// Spans, sizes and rates add and subtract among themselves.
template <typename T>
class RelativeUnit : public Unit<T> {
 public:
  using Unit<T>::Unit;
  friend constexpr T operator+(T a, T b) { return RelativeUnit::FromRaw(AddSaturating(a.value_, b.value_)); }
  friend constexpr T operator-(T a, T b) { return RelativeUnit::FromRaw(SubSaturating(a.value_, b.value_)); }
  // The cast down to T is valid because T itself derives from RelativeUnit<T>.
  T& operator+=(T b) { return static_cast<T&>(*this) = static_cast<T&>(*this) + b; }
  T& operator-=(T b) { return static_cast<T&>(*this) = static_cast<T&>(*this) - b; }
  friend T operator*(T a, double f) { return RelativeUnit::FromRaw(Scale(a.value_, f)); }
  friend T operator*(double f, T a) { return RelativeUnit::FromRaw(Scale(a.value_, f)); }
  // Truncates toward zero, unlike multiplication by a double: a count of 3 divided by 2 gives 1,
  // while 3 * 0.5 gives 2. The divisor must not be zero.
  friend T operator/(T a, int64_t d) {
    if (a.IsInfinite()) return a;
    return RelativeUnit::FromRaw(a.value_ / d);
  }
  // Works on the raw counts, so an infinity enters as about 9.2e18 and not as a floating-point
  // infinity.
  friend double operator/(T a, T b) { return static_cast<double>(a.value_) / static_cast<double>(b.value_); }
  constexpr T operator-() const {
    if (this->IsPlusInfinity()) return T::MinusInfinity();
    // Needed beyond symmetry: negating the smallest 64-bit integer would overflow.
    if (this->IsMinusInfinity()) return T::PlusInfinity();
    return RelativeUnit::FromRaw(-this->value_);
  }
};

}  // namespace units_internal

// A signed span counted in microseconds.
class TimeDelta : public units_internal::RelativeUnit<TimeDelta> {
 public:
  constexpr TimeDelta() : RelativeUnit(0) {}
  static constexpr TimeDelta Micros(int64_t us) { return TimeDelta(us); }
  // The multiplication is unchecked, so the argument times 1000 must fit in 64 bits. Infinite
  // spans come from PlusInfinity() and MinusInfinity().
  static constexpr TimeDelta Millis(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta Seconds(int64_t s) { return TimeDelta(s * 1000000); }
  constexpr int64_t us() const { return value_; }
  // 1500 us reads as 2 ms but -1500 us as -1 ms, because ties go up.
  constexpr int64_t ms() const { return units_internal::DivRoundTiesUp(value_, 1000); }
  constexpr int64_t seconds() const { return units_internal::DivRoundTiesUp(value_, 1000000); }
  // Mapping to floating-point infinity first lets the ms and seconds forms scale the result and
  // still be infinite.
  double us_double() const { return IsPlusInfinity() ? INFINITY : IsMinusInfinity() ? -INFINITY : double(value_); }
  double ms_double() const { return us_double() * 1e-3; }
  double seconds_double() const { return us_double() * 1e-6; }
  TimeDelta Abs() const { return value_ < 0 ? -*this : *this; }

 private:
  friend class units_internal::Unit<TimeDelta>;
  friend class units_internal::RelativeUnit<TimeDelta>;
  constexpr explicit TimeDelta(int64_t v) : RelativeUnit(v) {}
};

// A point in time, in microseconds. It derives from Unit and not RelativeUnit, so adding two
// timestamps or scaling one does not compile; the operators below allow shifting by a span and
// taking the difference.
class Timestamp : public units_internal::Unit<Timestamp> {
 public:
  constexpr Timestamp() : Unit(0) {}
  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  static constexpr Timestamp Millis(int64_t ms) { return Timestamp(ms * 1000); }
  static constexpr Timestamp Seconds(int64_t s) { return Timestamp(s * 1000000); }
  constexpr int64_t us() const { return value_; }
  constexpr int64_t ms() const { return units_internal::DivRoundTiesUp(value_, 1000); }
  constexpr int64_t seconds() const { return units_internal::DivRoundTiesUp(value_, 1000000); }
  double ms_double() const { return IsPlusInfinity() ? INFINITY : IsMinusInfinity() ? -INFINITY : value_ * 1e-3; }

  friend constexpr Timestamp operator+(Timestamp t, TimeDelta d) {
    return FromRaw(units_internal::AddSaturating(t.value_, d.us()));
  }
  friend constexpr Timestamp operator-(Timestamp t, TimeDelta d) {
    return FromRaw(units_internal::SubSaturating(t.value_, d.us()));
  }
  friend constexpr TimeDelta operator-(Timestamp a, Timestamp b) {
    // Micros() stores the count as is, so an infinite difference stays infinite.
    return TimeDelta::Micros(units_internal::SubSaturating(a.value_, b.value_));
  }
  Timestamp& operator+=(TimeDelta d) { return *this = *this + d; }

 private:
  friend class units_internal::Unit<Timestamp>;
  constexpr explicit Timestamp(int64_t v) : Unit(v) {}
};

// A signed byte count.
class DataSize : public units_internal::RelativeUnit<DataSize> {
 public:
  constexpr DataSize() : RelativeUnit(0) {}
  static constexpr DataSize Bytes(int64_t b) { return DataSize(b); }
  constexpr int64_t bytes() const { return value_; }
  double bytes_double() const { return IsPlusInfinity() ? INFINITY : IsMinusInfinity() ? -INFINITY : double(value_); }

 private:
  friend class units_internal::Unit<DataSize>;
  friend class units_internal::RelativeUnit<DataSize>;
  constexpr explicit DataSize(int64_t v) : RelativeUnit(v) {}
};

// A rate counted in bits per second, whereas DataSize counts bytes; the factor of 8 lives in the
// mixed operators below.
class DataRate : public units_internal::RelativeUnit<DataRate> {
 public:
  constexpr DataRate() : RelativeUnit(0) {}
  static constexpr DataRate BitsPerSec(int64_t bps) { return DataRate(bps); }
  static constexpr DataRate KilobitsPerSec(int64_t kbps) { return DataRate(kbps * 1000); }
  constexpr int64_t bps() const { return value_; }
  constexpr int64_t kbps() const { return units_internal::DivRoundTiesUp(value_, 1000); }
  double bps_double() const { return IsPlusInfinity() ? INFINITY : IsMinusInfinity() ? -INFINITY : double(value_); }
  double kbps_double() const { return bps_double() * 1e-3; }

 private:
  friend class units_internal::Unit<DataRate>;
  friend class units_internal::RelativeUnit<DataRate>;
  constexpr explicit DataRate(int64_t v) : RelativeUnit(v) {}
};

// bytes × 8 000 000 ÷ µs, truncated; an infinite size or a zero span gives
// an infinite rate.
DataRate operator/(DataSize size, TimeDelta duration);
// (bps × µs + 4 000 000) ÷ 8 000 000 bytes, truncated.
DataSize operator*(DataRate rate, TimeDelta duration);
inline DataSize operator*(TimeDelta duration, DataRate rate) { return rate * duration; }

std::string ToString(TimeDelta value);
std::string ToString(DataRate value);
std::string ToString(DataSize value);
std::string ToString(Timestamp value);

// A 32-bit compact NTP interval (1/65536 s; above 0x80000000 negative) as a span.
TimeDelta CompactNtpToTimeDelta(uint32_t compact_ntp);

}  // namespace sorvane::webrtc
