// The visitor made of several lambdas that std::visit takes: Overloaded{[](A&) {...},
// [](B&) {...}} calls the one whose parameter matches the variant's alternative.
#pragma once

namespace parley {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace parley
