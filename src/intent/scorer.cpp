/*
 * Turns the words of a text into hashed features and scores them with a linear model whose numbers
 * come from scorer_model. The Features methods append hashes; score() uses the low 16 bits of each
 * to pick a row of weights, adds the rows to the bias and returns the best class with its softmax
 * share. Words must arrive in text order, because each is also paired with the one before it.
 */
#include "intent/scorer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace wardline::intent {

namespace {

constexpr std::size_t kBuckets = 1U << 16;
// Words longer than this give trigrams of their start only.
constexpr std::size_t kMaxTrigramBytes = 48;

// FNV-1a in 32 bits. The kind is mixed in first, so the same bytes hash differently as a word and
// as a trigram.
std::uint32_t fnv1a(char kind, std::string_view text) {
  std::uint32_t h = 2166136261U;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619U;
  };
  mix(static_cast<unsigned char>(kind));
  for (const char c : text) {
    mix(static_cast<unsigned char>(c));
  }
  return h;
}

using Table = std::array<std::array<std::int16_t, kScoredClasses>, kBuckets>;

// The weights spread into a table indexed by bucket, built once.
const Table& table() {
  static const std::unique_ptr<Table> instance = [] {
    auto t = std::make_unique<Table>();
    for (auto& row : *t) {
      row.fill(0);
    }
    // A bucket without an entry here keeps its zeros, so features that fall into it leave the sums
    // unchanged.
    for (const auto& w : scorer_model::kWeights) {
      (*t)[w.bucket] = w.weights;
    }
    return t;
  }();
  return *instance;
}

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

void Features::add(char kind, std::string_view text) { hashes_.push_back(fnv1a(kind, text)); }

void Features::add_flags(std::uint32_t flags) {
  for (unsigned bit = 0; bit < 14; ++bit) {
    if ((flags & (1U << bit)) != 0) {
      const char text[1] = {static_cast<char>('a' + bit)};
      add('f', std::string_view(text, 1));
    }
  }
}

// "cat" gives the trigrams ^ca, cat and at$, a one-byte word just one, an empty word none.
void Features::word(std::string_view word, std::uint32_t flags) {
  add('w', word);
  if (!previous_.empty()) {
    previous_ += ' ';
    previous_ += word;
    add('b', previous_);
  }
  previous_.assign(word);
  std::string padded;
  padded.reserve(std::min(word.size(), kMaxTrigramBytes) + 2);
  padded += '^';
  padded += word.substr(0, kMaxTrigramBytes);
  padded += '$';
  for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
    add('c', std::string_view(padded).substr(i, 3));
  }
  add_flags(flags);
}

void Features::cjk(std::string_view run, std::uint32_t flags) {
  std::size_t previous = std::string_view::npos;
  for (std::size_t i = 0; i < run.size();) {
    // Capped at the bytes left, so a character cut off at the end of the run is not read past it.
    const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(run[i])), run.size() - i);
    add('k', run.substr(i, length));
    if (previous != std::string_view::npos) {
      add('K', run.substr(previous, i + length - previous));
    }
    previous = i;
    i += length;
  }
  // Keeps the next word from being paired with a word that stood before this run.
  previous_.clear();
  add_flags(flags);
}

void Features::length(std::size_t words) {
  const char band = words <= 3 ? '1' : words <= 7 ? '2' : words <= 15 ? '3' : '4';
  add('n', std::string_view(&band, 1));
}

Score score(std::span<const std::uint32_t> features) {
  const Table& t = table();
  std::array<std::int32_t, kScoredClasses> sum = scorer_model::kBias;
  for (const auto h : features) {
    const auto& row = t[h & (kBuckets - 1)];
    for (std::size_t c = 0; c < kScoredClasses; ++c) {
      sum[c] += row[c];
    }
  }
  std::size_t best = 0;
  for (std::size_t c = 1; c < kScoredClasses; ++c) {
    // On a tie the class with the lower index wins.
    if (sum[c] > sum[best]) {
      best = c;
    }
  }
  float total = 0.0F;
  for (std::size_t c = 0; c < kScoredClasses; ++c) {
    // The best class adds exp(0) = 1; a second class with the same sum adds another 1, which
    // halves the result.
    total += std::exp(static_cast<float>(sum[c] - sum[best]) * scorer_model::kUnit);
  }
  return Score{static_cast<ScoredClass>(best), 1.0F / total};
}

float score_threshold() { return scorer_model::kThreshold; }

}  // namespace wardline::intent
