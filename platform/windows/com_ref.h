/*
 * Releases COM references and BSTRs when their owner leaves scope, so early returns need no
 * clean-up code. put() hands out the empty slot for a call to fill, while get() only lends the
 * value.
 */
#pragma once

// Owners of COM interface pointers and BSTRs for the Task Scheduler code.

#include <windows.h>

#include <oleauto.h>

#include <string>
#include <string_view>

#include "platform/windows/wide.h"

namespace orvel::platform {

template <typename T> class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (m_ptr) {
            m_ptr->Release();
        }
    }
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    // Does not release a pointer already held, so it is meant for an owner that is still empty.
    T **put() { return &m_ptr; }
    T *operator->() const { return m_ptr; }
    T *get() const { return m_ptr; }

private:
    T *m_ptr = nullptr;
};

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::wstring &text) : m_text(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    BSTR *put() { return &m_text; }
    BSTR get() const { return m_text; }
    bool isNull() const { return m_text == nullptr; }
    std::u16string text() const {
        // The length comes from the BSTR itself, so characters after an embedded null are
        // included.
        return m_text ? toU16(std::wstring_view(m_text, SysStringLen(m_text))) : std::u16string();
    }

private:
    BSTR m_text = nullptr;
};

} // namespace orvel::platform
