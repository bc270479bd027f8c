// The one error type inside the library; its text becomes the reply's "error".
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel::e2e {

class E2eError : public std::runtime_error {
public:
    explicit E2eError(const std::string &text) : std::runtime_error(text) {}
};

} // namespace ostrel::e2e
