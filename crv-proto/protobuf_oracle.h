// Test support (Linux only): bridges our message structs and libprotobuf messages generated from
// corvane.proto through reflection, driven by MessageTraits, so that any codable message can be
// compared with the reference implementation. Also generates random values of a message.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "crv-proto/message.h"

namespace crv::proto::oracle {

namespace pb = google::protobuf;

template <Message M>
const pb::Descriptor* descriptor() {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("corvane.v1.") +
                                                                     MessageTraits<M>::name);
}

template <Message M>
std::unique_ptr<pb::Message> new_message() {
  const pb::Descriptor* d = descriptor<M>();
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

namespace detail {

template <typename T>
struct Elem {
  using type = void;
};
template <typename T>
struct Elem<std::optional<T>> {
  using type = T;
};
template <typename T>
struct Elem<std::vector<T>> {
  using type = T;
};
template <>
struct Elem<Bytes> {
  using type = void;
};

template <typename V>
constexpr bool kRepeated = proto::detail::IsVector<V>::value && !std::is_same_v<V, Bytes>;

template <typename V>
constexpr pb::FieldDescriptor::Type expected_type() {
  using FD = pb::FieldDescriptor;
  if constexpr (std::is_same_v<V, std::uint32_t>) return FD::TYPE_UINT32;
  if constexpr (std::is_same_v<V, std::int32_t>) return FD::TYPE_INT32;
  if constexpr (std::is_same_v<V, std::uint64_t>) return FD::TYPE_UINT64;
  if constexpr (std::is_same_v<V, std::int64_t>) return FD::TYPE_INT64;
  if constexpr (std::is_same_v<V, bool>) return FD::TYPE_BOOL;
  if constexpr (std::is_same_v<V, float>) return FD::TYPE_FLOAT;
  if constexpr (std::is_same_v<V, std::string>) return FD::TYPE_STRING;
  if constexpr (std::is_same_v<V, Bytes>) return FD::TYPE_BYTES;
  return FD::TYPE_MESSAGE;
}

}  // namespace detail

// Differences between our field table of M (and of every message it contains) and the schema;
// empty when they agree on names, numbers, types, repetition and oneof membership.
template <Message M>
std::vector<std::string> schema_differences();

template <Message M>
void to_pb(const M& m, pb::Message& out);
template <Message M>
M from_pb(const pb::Message& in);

namespace detail {

template <typename M, typename V>
void check_desc(const pb::Descriptor* d, const FieldSpec<M, V>& desc, int& seen,
                std::vector<std::string>& diff) {
  const std::string where = std::string(MessageTraits<M>::name) + "." + desc.name;
  const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(desc.number));
  ++seen;
  if (f == nullptr) return diff.push_back(where + ": no field " + std::to_string(desc.number));
  if (f->name() != desc.name) diff.push_back(where + ": schema calls it " + f->name());
  if (f->type() != expected_type<V>()) diff.push_back(where + ": type differs");
  if (f->is_repeated() != (kRepeated<V>)) {
    diff.push_back(where + ": repetition differs");
  }
  if (f->real_containing_oneof() != nullptr) diff.push_back(where + ": is in a oneof");
  if constexpr (!std::is_void_v<typename Elem<V>::type>) {
    using N = typename Elem<V>::type;
    if (f->message_type() != descriptor<N>()) diff.push_back(where + ": message type differs");
    for (auto& s : schema_differences<N>()) diff.push_back(std::move(s));
  }
}

template <typename M, typename... Alts>
void check_desc(const pb::Descriptor* d, const OneofSpec<M, Alts...>& desc, int& seen,
                std::vector<std::string>& diff) {
  const std::string where = std::string(MessageTraits<M>::name) + "." + desc.name;
  std::size_t k = 0;
  auto check_alt = [&]<typename A>(A*) {
    const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(desc.numbers[k++]));
    ++seen;
    if (f == nullptr || f->real_containing_oneof() == nullptr ||
        f->real_containing_oneof()->name() != desc.name) {
      return diff.push_back(where + ": alternative " + MessageTraits<A>::name + " not in it");
    }
    if (f->message_type() != descriptor<A>()) {
      diff.push_back(where + ": alternative " + MessageTraits<A>::name + " has another type");
    }
    for (auto& s : schema_differences<A>()) diff.push_back(std::move(s));
  };
  (check_alt(static_cast<Alts*>(nullptr)), ...);
}

template <typename V>
void set_value(pb::Message& out, const pb::FieldDescriptor* f, const V& v) {
  const pb::Reflection* r = out.GetReflection();
  if constexpr (std::is_same_v<V, std::uint32_t>) r->SetUInt32(&out, f, v);
  if constexpr (std::is_same_v<V, std::int32_t>) r->SetInt32(&out, f, v);
  if constexpr (std::is_same_v<V, std::uint64_t>) r->SetUInt64(&out, f, v);
  if constexpr (std::is_same_v<V, std::int64_t>) r->SetInt64(&out, f, v);
  if constexpr (std::is_same_v<V, bool>) r->SetBool(&out, f, v);
  if constexpr (std::is_same_v<V, float>) r->SetFloat(&out, f, v);
  if constexpr (std::is_same_v<V, std::string>) r->SetString(&out, f, v);
  if constexpr (std::is_same_v<V, Bytes>) r->SetString(&out, f, std::string(v.begin(), v.end()));
  if constexpr (proto::detail::IsOptional<V>::value) {
    if (v) to_pb(*v, *r->MutableMessage(&out, f));
  }
  if constexpr (kRepeated<V>) {
    for (const auto& e : v) to_pb(e, *r->AddMessage(&out, f));
  }
}

template <typename V>
void get_value(const pb::Message& in, const pb::FieldDescriptor* f, V& v) {
  const pb::Reflection* r = in.GetReflection();
  if constexpr (std::is_same_v<V, std::uint32_t>) v = r->GetUInt32(in, f);
  if constexpr (std::is_same_v<V, std::int32_t>) v = r->GetInt32(in, f);
  if constexpr (std::is_same_v<V, std::uint64_t>) v = r->GetUInt64(in, f);
  if constexpr (std::is_same_v<V, std::int64_t>) v = r->GetInt64(in, f);
  if constexpr (std::is_same_v<V, bool>) v = r->GetBool(in, f);
  if constexpr (std::is_same_v<V, float>) v = r->GetFloat(in, f);
  if constexpr (std::is_same_v<V, std::string>) v = r->GetString(in, f);
  if constexpr (std::is_same_v<V, Bytes>) {
    const std::string s = r->GetString(in, f);
    v.assign(s.begin(), s.end());
  }
  if constexpr (proto::detail::IsOptional<V>::value) {
    using N = typename Elem<V>::type;
    if (r->HasField(in, f)) v = from_pb<N>(r->GetMessage(in, f));
  }
  if constexpr (kRepeated<V>) {
    using N = typename Elem<V>::type;
    for (int i = 0; i < r->FieldSize(in, f); ++i)
      v.push_back(from_pb<N>(r->GetRepeatedMessage(in, f, i)));
  }
}

template <typename M, typename V>
void desc_to_pb(const M& m, const FieldSpec<M, V>& desc, pb::Message& out) {
  set_value(out, out.GetDescriptor()->FindFieldByNumber(static_cast<int>(desc.number)),
            m.*desc.member);
}
template <typename M, typename... Alts>
void desc_to_pb(const M& m, const OneofSpec<M, Alts...>& desc, pb::Message& out) {
  const auto& body = m.*desc.member;
  std::visit(
      [&]<typename A>(const A& alt) {
        if constexpr (!std::is_same_v<A, std::monostate>) {
          const auto* f = out.GetDescriptor()->FindFieldByNumber(
              static_cast<int>(desc.numbers[body.index() - 1]));
          to_pb(alt, *out.GetReflection()->MutableMessage(&out, f));
        }
      },
      body);
}

template <typename M, typename V>
void spec_from_pb(const pb::Message& in, const FieldSpec<M, V>& desc, M& m) {
  get_value(in, in.GetDescriptor()->FindFieldByNumber(static_cast<int>(desc.number)),
            m.*desc.member);
}
template <typename M, typename... Alts, std::size_t... I>
void oneof_from_pb(const pb::Message& in, const OneofSpec<M, Alts...>& desc, M& m,
                   std::index_sequence<I...>) {
  auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    const auto* f = in.GetDescriptor()->FindFieldByNumber(static_cast<int>(desc.numbers[K]));
    if (in.GetReflection()->HasField(in, f)) {
      using Alt = std::tuple_element_t<K, std::tuple<Alts...>>;
      (m.*desc.member).template emplace<K + 1>(from_pb<Alt>(in.GetReflection()->GetMessage(in, f)));
    }
  };
  (take(std::integral_constant<std::size_t, I>{}), ...);
}
template <typename M, typename... Alts>
void spec_from_pb(const pb::Message& in, const OneofSpec<M, Alts...>& desc, M& m) {
  oneof_from_pb(in, desc, m, std::index_sequence_for<Alts...>{});
}

}  // namespace detail

template <Message M>
std::vector<std::string> schema_differences() {
  std::vector<std::string> diff;
  const pb::Descriptor* d = descriptor<M>();
  if (d == nullptr) return {std::string(MessageTraits<M>::name) + ": not in the schema"};
  int seen = 0;
  std::apply([&](const auto&... desc) { (detail::check_desc(d, desc, seen, diff), ...); },
             MessageTraits<M>::fields);
  if (seen != d->field_count()) {
    diff.push_back(std::string(MessageTraits<M>::name) + ": the schema has " +
                   std::to_string(d->field_count()) + " fields, the table " + std::to_string(seen));
  }
  return diff;
}

template <Message M>
void to_pb(const M& m, pb::Message& out) {
  std::apply([&](const auto&... desc) { (detail::desc_to_pb(m, desc, out), ...); },
             MessageTraits<M>::fields);
}

template <Message M>
M from_pb(const pb::Message& in) {
  M m{};
  std::apply([&](const auto&... desc) { (detail::spec_from_pb(in, desc, m), ...); },
             MessageTraits<M>::fields);
  return m;
}

// Random values that favour the edges of each type (0, limits, sign, varint length steps).
class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  template <Message M>
  M make() {
    M m{};
    std::apply([&](const auto&... desc) { (fill(m, desc), ...); }, MessageTraits<M>::fields);
    return m;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::uint64_t pick_u64() {
    static constexpr std::uint64_t edges[] = {0,          1,          127,        128,
                                              16383,      16384,      0x7fffffff, 0x80000000,
                                              0xffffffff, 1ull << 32, ~0ull >> 1, ~0ull};
    switch (rng_() % 4) {
      case 0:
        return edges[rng_() % std::size(edges)];
      case 1:
        return rng_() % 300;
      case 2:
        return rng_() >> (rng_() % 64);
      default:
        return ~(rng_() >> (rng_() % 64));
    }
  }

  std::string pick_text() {
    static const char* const pieces[] = {
        "a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "\n"};
    std::string s;
    const std::size_t n = rng_() % 3 == 0 ? 0 : rng_() % 12;
    for (std::size_t i = 0; i < n; ++i) s += pieces[rng_() % std::size(pieces)];
    return s;
  }

  template <typename V>
  V pick() {
    if constexpr (std::is_same_v<V, bool>) {
      return rng_() % 2 == 0;
    } else if constexpr (std::is_integral_v<V>) {
      return static_cast<V>(pick_u64());
    } else if constexpr (std::is_same_v<V, float>) {
      static constexpr std::uint32_t edges[] = {0,          0x80000000, 0x3f800000, 0x7f800000,
                                                0x7fc00000, 0xffffffff, 1};
      return std::bit_cast<float>(rng_() % 2 ? edges[rng_() % std::size(edges)]
                                             : static_cast<std::uint32_t>(rng_()));
    } else if constexpr (std::is_same_v<V, std::string>) {
      return pick_text();
    } else if constexpr (std::is_same_v<V, Bytes>) {
      Bytes b(rng_() % 3 == 0 ? 0 : rng_() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
      return b;
    } else if constexpr (proto::detail::IsOptional<V>::value) {
      if (rng_() % 3 == 0) return std::nullopt;
      return make<typename detail::Elem<V>::type>();
    } else {
      V v;
      const std::size_t n = rng_() % 4;
      for (std::size_t i = 0; i < n; ++i) v.push_back(make<typename V::value_type>());
      return v;
    }
  }

  template <typename M, typename V>
  void fill(M& m, const FieldSpec<M, V>& desc) {
    if (rng_() % 4 != 0) m.*desc.member = pick<V>();
  }

  template <typename M, typename... Alts>
  void fill(M& m, const OneofSpec<M, Alts...>& desc) {
    const std::size_t k = rng_() % (sizeof...(Alts) + 1);
    std::size_t i = 0;
    auto choose = [&]<typename A>(A*) {
      if (++i == k) (m.*desc.member).template emplace<A>(make<A>());
    };
    (choose(static_cast<Alts*>(nullptr)), ...);
  }

  std::mt19937_64 rng_;
};

}  // namespace crv::proto::oracle
