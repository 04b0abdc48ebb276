// Templates as test cases write them: attributes added by kind, values kept
// alive by the template itself.
#pragma once

#include <p11-kit/pkcs11.h>
#include <string.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace p11test {

using Bytes = std::vector<uint8_t>;

class Tmpl {
public:
    Tmpl() = default;
    // A copy points at its own values (a value the source left without a
    // pointer stays without one).
    Tmpl(const Tmpl &other) : values_(other.values_), attrs_(other.attrs_)
    {
        for (size_t i = 0; i < attrs_.size(); ++i) {
            if (attrs_[i].pValue)
                attrs_[i].pValue = values_[i].data();
        }
    }
    Tmpl &operator=(const Tmpl &other)
    {
        if (this != &other) {
            Tmpl copy(other);
            values_.swap(copy.values_);
            attrs_.swap(copy.attrs_);
        }
        return *this;
    }
    Tmpl &Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
    {
        Bytes b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return Raw(type, b);
    }
    Tmpl &Bool(CK_ATTRIBUTE_TYPE type, bool v) { return Raw(type, Bytes{uint8_t(v ? 1 : 0)}); }
    Tmpl &Str(CK_ATTRIBUTE_TYPE type, const std::string &s)
    {
        return Raw(type, Bytes(s.begin(), s.end()));
    }
    Tmpl &Raw(CK_ATTRIBUTE_TYPE type, const Bytes &v)
    {
        values_.push_back(v);
        Bytes &kept = values_.back();
        attrs_.push_back({type, kept.empty() ? nullptr : kept.data(), (CK_ULONG)kept.size()});
        return *this;
    }
    Tmpl &Class(CK_OBJECT_CLASS c) { return Ulong(CKA_CLASS, c); }
    CK_ATTRIBUTE *data() { return attrs_.data(); }
    CK_ULONG size() const { return (CK_ULONG)attrs_.size(); }

private:
    std::deque<Bytes> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

// A value of n bytes counting up from a start byte.
inline Bytes Counting(size_t n, uint8_t start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + i);
    return b;
}

} // namespace p11test
