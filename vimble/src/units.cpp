/*
 * Holds the table of unit words that may follow a number, each with its dimension and its factor
 * to metres or seconds, and looks words up in it. On first use, the table is indexed into 256
 * lists keyed by a word's first byte. longest_prefix and find scan only the list for the text's
 * first byte. Words with no factor still match, leaving the caller to reject the literal.
 */
#include "units.hpp"

#include <array>
#include <vector>

namespace vimble::units {
namespace {

using enum Dimension;

// Case-sensitive, matched byte for byte: "µ" is the micro sign U+00B5, "μ" the Greek small
// letter mu U+03BC, "Å" is U+00C5.
constexpr UnitWord kWords[] = {
    {"m", Length, 1.0},
    {"ym", Length, 1e-24},
    {"zm", Length, 1e-21},
    {"am", Length, 1e-18},
    {"fm", Length, 1e-15},
    {"fermi", Length, 1e-15},
    {"fermis", Length, 1e-15},
    {"pm", Length, 1e-12},
    {"\u00C5", Length, 1e-10},
    {"angstrom", Length, 1e-10},
    {"\u00E5ngstr\u00F6m", Length, 1e-10},
    {"nm", Length, 1e-9},
    {"um", Length, 1e-6},
    {"\u00B5m", Length, 1e-6},
    {"\u03BCm", Length, 1e-6},
    {"\u00B5", Length, 1e-6},
    {"micron", Length, 1e-6},
    {"microns", Length, 1e-6},
    {"mm", Length, 0.001},
    {"cm", Length, 0.01},
    {"dm", Length, 0.1},
    {"dam", Length, 10.0},
    {"hm", Length, 100.0},
    {"km", Length, 1000.0},
    {"Mm", Length, 1e6},
    {"Gm", Length, 1e9},
    {"Tm", Length, 1e12},
    {"Pm", Length, 1e15},
    {"Em", Length, 1e18},
    {"Zm", Length, 1e21},
    {"Ym", Length, 1e24},
    {"microinch", Length, 2.54e-8},
    {"microinches", Length, 2.54e-8},
    {"mil", Length, 2.54e-5},
    {"mils", Length, 2.54e-5},
    {"in", Length, 0.0254},
    {"inches", Length, 0.0254},
    {"ft", Length, 0.3048},
    {"feet", Length, 0.3048},
    {"yd", Length, 0.9144},
    {"yards", Length, 0.9144},
    {"fathom", Length, 1.828804},
    {"fathoms", Length, 1.828804},
    {"rd", Length, 5.02921},
    {"rods", Length, 5.02921},
    {"ch", Length, 20.11684},
    {"chains", Length, 20.11684},
    {"mi", Length, 1609.344},
    {"miles", Length, 1609.344},
    {"nautical_mile", Length, 1852.0},
    {"nautical_miles", Length, 1852.0},
    {"ua", Length, 1.495979e11},
    {"au", Length, 1.495979e11},
    {"astronomical_unit", Length, 1.495979e11},
    {"astronomical_units", Length, 1.495979e11},
    {"l.y.", Length, 9.46073e15},
    {"light_year", Length, 9.46073e15},
    {"light_years", Length, 9.46073e15},
    {"pc", Length, 3.085678e16},
    {"bohr_radius", Length, 5.29177210903e-11},
    {"bohr_radiuses", Length, 5.29177210903e-11},
    {"angstroms", Length, std::nullopt},
    {"\u00E5ngstr\u00F6ms", Length, std::nullopt},

    {"s", Time, 1.0},
    {"ys", Time, 1e-24},
    {"zs", Time, 1e-21},
    {"as", Time, 1e-18},
    {"fs", Time, 1e-15},
    {"ps", Time, 1e-12},
    {"ns", Time, 1e-9},
    {"shake", Time, 1e-8},
    {"shakes", Time, 1e-8},
    {"us", Time, 1e-6},
    {"\u00B5s", Time, 1e-6},
    {"ms", Time, 0.001},
    {"cs", Time, 0.01},
    {"ds", Time, 0.1},
    {"das", Time, 10.0},
    {"hs", Time, 100.0},
    {"ks", Time, 1000.0},
    {"Ms", Time, 1e6},
    {"Gs", Time, 1e9},
    {"Ts", Time, 1e12},
    {"Ps", Time, 1e15},
    {"Es", Time, 1e18},
    {"Zs", Time, 1e21},
    {"Ys", Time, 1e24},
    {"min", Time, 60.0},
    {"minute", Time, 60.0},
    {"minutes", Time, 60.0},
    {"h", Time, 3600.0},
    {"hour", Time, 3600.0},
    {"hours", Time, 3600.0},
    {"d", Time, 86400.0},
    {"day", Time, 86400.0},
    {"days", Time, 86400.0},
    {"a", Time, 31536000.0},
    {"year", Time, 31536000.0},
    {"years", Time, 31536000.0},
    {"second_sidereal", Time, 0.9972696},
    {"seconds_sidereal", Time, 0.9972696},
    {"hour_sidereal", Time, 3590.17},
    {"hours_sidereal", Time, 3590.17},
    {"day_sidereal", Time, 86164.09},
    {"days_sidereal", Time, 86164.09},
    {"year_sidereal", Time, 31558150.0},
    {"years_sidereal", Time, 31558150.0},
    {"year_tropical", Time, 31556930.0},
    {"years_tropical", Time, 31556930.0},
};

// The words grouped by their first byte, so that a lookup compares only plausible words.
struct Buckets {
  // Each list points into the static kWords table and keeps table order.
  std::array<std::vector<const UnitWord*>, 256> by_first_byte;

  Buckets() {
    // front() needs a non-empty word, which every entry of kWords has. Multi-byte words such as Å
    // are filed under the first byte of their UTF-8 form.
    for (const UnitWord& w : kWords) by_first_byte[static_cast<unsigned char>(w.word.front())].push_back(&w);
  }
};

const Buckets& buckets() {
  // The function-local static builds the buckets on the first lookup, and C++ runs that
  // initialisation exactly once even if the first calls are concurrent.
  static const Buckets instance;
  return instance;
}

}  // namespace

// Keeps the longest word of the bucket that the text starts with. For "miles", the words "mi",
// "mil" and "miles" all match, and "miles" wins. A tie cannot happen, since two different words of
// equal length cannot both prefix the same text.
const UnitWord* longest_prefix(std::string_view text) {
  // An empty text has no first byte to choose a bucket by.
  if (text.empty()) return nullptr;
  const UnitWord* best = nullptr;
  for (const UnitWord* w : buckets().by_first_byte[static_cast<unsigned char>(text.front())]) {
    if (text.starts_with(w->word) && (best == nullptr || w->word.size() > best->word.size())) best = w;
  }
  return best;
}

const UnitWord* find(std::string_view word) {
  // The match is exact and byte for byte, so "Km" finds nothing while "km" does.
  if (word.empty()) return nullptr;
  for (const UnitWord* w : buckets().by_first_byte[static_cast<unsigned char>(word.front())]) {
    if (w->word == word) return w;
  }
  return nullptr;
}

}  // namespace vimble::units
