#pragma once
// Overloaded: one visitor made of several lambdas, for std::visit.
//
//   std::visit(base::Overloaded{[](const Text& t) { ... }, [](const Image& i) { ... }}, part);

namespace tolvar::base {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace tolvar::base
