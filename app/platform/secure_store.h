#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include "async/task.h"

class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operating system's secure credential store (text items). Operations
// throw SecureStoreError when the store is unavailable or refuses.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual async::Task<std::optional<QString>> read(const QString& key) = 0;
    virtual async::Task<> write(const QString& key, const QString& value) = 0;
    virtual async::Task<> remove(const QString& key) = 0;
};
