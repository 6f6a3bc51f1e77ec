// The compiled part of fmt, in the program itself rather than from libfmt.so:
// with no C++ shared library left, the program can carry libstdc++ too and
// the loader has a few thousand fewer symbols to look up before main. The
// non-template functions come with the header; the templates the headers
// declare but do not define for callers are instantiated here.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
