// Objects and their functions over the fake slot service: what each session
// state may create, change and destroy, the buffer rules of
// C_GetAttributeValue, and searches across the sessions of a slot and after
// its key is pulled out.
#include "p11_fixture.h"
#include "p11_template.h"

namespace {

using p11test::Bytes;
using p11test::P11Test;
using p11test::Tmpl;

// Builds the data object the tests store. The value is derived from the label, so a test can
// predict both contents and lengths: label "label" (5 bytes) gives "value of label" (9 + 5 = 14
// bytes).
Tmpl Data(bool token, bool isPrivate, const std::string &label = "d")
{
    Tmpl t;
    t.Class(CKO_DATA).Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, isPrivate).Str(CKA_LABEL, label);
    t.Str(CKA_VALUE, "value of " + label);
    return t;
}

class ObjectTest : public P11Test {
protected:
    // Takes the template by value, so a caller can pass a temporary such as Data(...) straight in.
    // The handle is copied out whatever the result, so a test must check the returned code before
    // it relies on *obj.
    CK_RV Create(CK_SESSION_HANDLE h, Tmpl t, CK_OBJECT_HANDLE *obj = nullptr)
    {
        CK_OBJECT_HANDLE o = 0;
        const CK_RV rv = C_CreateObject(h, t.data(), t.size(), &o);
        if (obj)
            *obj = o;
        return rv;
    }
    // Runs a whole search, from init to final, and returns the handles in the order they were
    // found. The session must have no search active, as a second init is refused. The checks here
    // are EXPECTs, so a failed call is reported but does not stop the caller.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, Tmpl t = Tmpl())
    {
        // An empty template goes in as a null pointer with count 0, which matches every object the
        // session may see.
        EXPECT_EQ(C_FindObjectsInit(h, t.size() ? t.data() : nullptr, t.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE one[3];
        CK_ULONG n = 0;
        // The end of a search is a successful call that returns no handles, not a short batch.
        // With 4 objects the calls return 3, 1 and 0.
        do {
            EXPECT_EQ(C_FindObjects(h, one, 3, &n), CKR_OK);
            all.insert(all.end(), one, one + n);
        } while (n);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
};

TEST_F(ObjectTest, WhatEachSessionStateMayCreate)
{
    Start();
    // One row per combination of session type, login and object kind, with the code C_CreateObject
    // must return. The user field is read just when login is set, so its value in the public rows
    // has no effect.
    struct Case {
        const char *name;
        bool readWrite, login;
        CK_USER_TYPE user;
        bool token, isPrivate;
        CK_RV rv;
    } cases[] = {
        {"RO public, public session object", false, false, CKU_USER, false, false, CKR_OK},
        {"RO public, private object", false, false, CKU_USER, false, true, CKR_USER_NOT_LOGGED_IN},
        {"RO public, token object", false, false, CKU_USER, true, false, CKR_SESSION_READ_ONLY},
        {"RO user, private session object", false, true, CKU_USER, false, true, CKR_OK},
        {"RO user, token object", false, true, CKU_USER, true, true, CKR_SESSION_READ_ONLY},
        {"RW public, private object", true, false, CKU_USER, false, true, CKR_USER_NOT_LOGGED_IN},
        {"RW public, public token object", true, false, CKU_USER, true, false, CKR_OK},
        {"RW user, private token object", true, true, CKU_USER, true, true, CKR_OK},
        {"RW SO, private object", true, true, CKU_SO, false, true, CKR_USER_NOT_LOGGED_IN},
        {"RW SO, public token object", true, true, CKU_SO, true, false, CKR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE h =
            Open(1, CKF_SERIAL_SESSION | (c.readWrite ? CKF_RW_SESSION : 0));
        if (c.login) {
            ASSERT_EQ(Login(h, c.user, c.user == CKU_SO ? "87654321" : "12345678"), CKR_OK);
        }
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(Create(h, Data(c.token, c.isPrivate), &o), c.rv);
        // Session objects carry 8 in the top four bits of the handle: 0x80000001 >> 28 is 8. Token
        // objects have 0 there, which TokenObjectsByState checks.
        if (c.rv == CKR_OK && !c.token) {
            EXPECT_EQ(o >> 28, 0x8u);
        }
        // Closing the last session also ends the login, so the next row starts public. Without
        // this the SO rows would meet the user login left by the row before them. Token objects
        // stay on the key from row to row, which does no harm because the rows check return codes
        // and not object counts.
        C_CloseAllSessions(1);
    }
}

// Numbering of session objects starts at 1 under the 0x80000000 bit. A read-only public session is
// enough here, as neither object is private or stored on the token.
TEST_F(ObjectTest, SessionObjectHandlesCount)
{
    Start();
    const CK_SESSION_HANDLE h = Open(1, CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(Create(h, Data(false, false), &a), CKR_OK);
    ASSERT_EQ(Create(h, Data(false, false), &b), CKR_OK);
    EXPECT_EQ(a, 0x80000001u);
    EXPECT_EQ(b, 0x80000002u);
    CK_ULONG size = 0;
    // The handle is valid at this point, so the error can come from nothing but the null size
    // pointer.
    EXPECT_EQ(C_GetObjectSize(h, a, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetObjectSize(h, a, &size), CKR_OK);
    EXPECT_GT(size, 4 * 24u);
    ASSERT_EQ(C_DestroyObject(h, a), CKR_OK);
    EXPECT_EQ(C_GetObjectSize(h, a, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectTest, GetAttributeValueBufferRules)
{
    Start();
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
    CK_OBJECT_HANDLE data = 0, key = 0;
    ASSERT_EQ(Create(h, Data(false, false, "label"), &data), CKR_OK);
    Tmpl secret;
    secret.Class(CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Raw(CKA_VALUE, Bytes(16, 7));
    secret.Bool(CKA_SENSITIVE, true).Str(CKA_LABEL, "k");
    ASSERT_EQ(Create(h, secret, &key), CKR_OK);

    // Null buffers: every length.
    CK_ATTRIBUTE lengths[] = {{CKA_LABEL, nullptr, 99}, {CKA_VALUE, nullptr, 0}};
    // With a null pointer the incoming length is ignored and overwritten: the 99 becomes 5 for
    // "label", and the 0 becomes 14 for its value.
    ASSERT_EQ(C_GetAttributeValue(h, data, lengths, 2), CKR_OK);
    EXPECT_EQ(lengths[0].ulValueLen, 5u);
    EXPECT_EQ(lengths[1].ulValueLen, 14u);

    // One buffer a byte short: that entry is unavailable, the others filled.
    char label[4], value[32];
    CK_ATTRIBUTE shortOne[] = {{CKA_LABEL, label, 4}, {CKA_VALUE, value, sizeof value}};
    EXPECT_EQ(C_GetAttributeValue(h, data, shortOne, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortOne[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The 32-byte buffer is larger than needed, and the returned length is the real one, 14. The
    // string is built from that length because the attribute bytes are not relied on to end in a
    // null.
    EXPECT_EQ(std::string(value, shortOne[1].ulValueLen), "value of label");

    // Absent attributes: NSS's e-mail is empty, any other unavailable.
    CK_ATTRIBUTE absent[] = {{0xCE534352UL, nullptr, 9}, {CKA_SUBJECT, nullptr, 9}};
    // The one return code reports the missing subject, even though the first entry was answered
    // with length 0. A caller has to look at each length to know which entry failed.
    EXPECT_EQ(C_GetAttributeValue(h, data, absent, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(absent[0].ulValueLen, 0u);
    EXPECT_EQ(absent[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Several attributes with one sensitive: that one is refused, the
    // others filled.
    CK_BBOOL sensitive = 0;
    char keyLabel[8];
    // Exactly as long as the 16-byte key, so the refusal below comes from CKA_SENSITIVE and not
    // from a short buffer.
    u8 keyValue[16];
    CK_ATTRIBUTE mixed[] = {{CKA_SENSITIVE, &sensitive, 1},
                            {CKA_VALUE, keyValue, sizeof keyValue},
                            {CKA_LABEL, keyLabel, sizeof keyLabel}};
    EXPECT_EQ(C_GetAttributeValue(h, key, mixed, 3), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(sensitive, CK_TRUE);
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(keyLabel, mixed[2].ulValueLen), "k");

    // Handle 0 and an empty attribute list count as bad arguments. A handle that looks like a
    // session object's but was never given out, as in the last call, is an invalid object instead.
    EXPECT_EQ(C_GetAttributeValue(h, 0, lengths, 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(h, data, lengths, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetAttributeValue(h, 0x80000077, lengths, 2), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectTest, FindStatesAndSteps)
{
    Start();
    const CK_SESSION_HANDLE h = Open();
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    // Without an init, fetching is an error, yet ending a search that never began succeeds.
    EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Create(h, Data(false, false, "d" + std::to_string(i))), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    // An active search keeps C_Login and C_Logout out.
    EXPECT_EQ(Login(h, CKU_USER, "12345678"), CKR_FUNCTION_FAILED);
    // With room for one handle per call, the search must resume where the last call stopped. The
    // handles come back in the order of creation.
    for (CK_OBJECT_HANDLE want : {0x80000001u, 0x80000002u, 0x80000003u}) {
        ASSERT_EQ(C_FindObjects(h, found, 1, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(found[0], want);
    }
    // Running out of objects is a success with n at 0. The search still counts as active until
    // C_FindObjectsFinal, and the later Find would fail its init without that call.
    ASSERT_EQ(C_FindObjects(h, found, 1, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // A template narrows the search.
    Tmpl byLabel;
    byLabel.Str(CKA_LABEL, "d1");
    // The labels are d0, d1 and d2, so "d1" is the second object created and has handle
    // 0x80000002.
    EXPECT_EQ(Find(h, byLabel), std::vector<CK_OBJECT_HANDLE>{0x80000002u});
}

TEST_F(ObjectTest, FindAcrossSessionsAndLogins)
{
    Start();
    const CK_SESSION_HANDLE a = Open(), b = Open(1, CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Create(b, Data(false, false, "from b"), &pub), CKR_OK);
    EXPECT_EQ(Find(a).size(), 1u); // the other session's object too
    ASSERT_EQ(Login(a, CKU_USER, "12345678"), CKR_OK);
    ASSERT_EQ(Create(a, Data(false, true, "private of a"), &priv), CKR_OK);
    // The login belongs to the slot and not to the session that made it: b never logs in, but sees
    // its own public object and the private one of a.
    EXPECT_EQ(Find(b).size(), 2u); // b is logged in with a
    ASSERT_EQ(C_Logout(a), CKR_OK);
    // The private object went with the login; nothing private is found.
    Tmpl privates;
    privates.Bool(CKA_PRIVATE, true);
    EXPECT_TRUE(Find(b, privates).empty());
    EXPECT_EQ(Find(b).size(), 1u);
    CK_ATTRIBUTE a1{CKA_LABEL, nullptr, 0};
    // A private session object is destroyed by the logout, so its handle is invalid. A private
    // token object still exists after a logout and answers CKR_USER_NOT_LOGGED_IN, as
    // TokenObjectsByState shows.
    EXPECT_EQ(C_GetAttributeValue(b, priv, &a1, 1), CKR_OBJECT_HANDLE_INVALID);
    // Numbers are the slot's: b's next object does not take a's number,
    // and any session of the slot destroys it.
    CK_OBJECT_HANDLE next = 0;
    ASSERT_EQ(Create(b, Data(false, false, "next of b"), &next), CKR_OK);
    EXPECT_NE(next, pub);
    ASSERT_EQ(C_DestroyObject(a, pub), CKR_OK);
    EXPECT_EQ(Find(b), std::vector<CK_OBJECT_HANDLE>{next});
}

TEST_F(ObjectTest, FindAfterTheKeyIsPulledOut)
{
    fake::Key second;
    second.slot = 2;
    second.serial = "FAKE0002";
    Start({fake::Key{}, second});
    const CK_SESSION_HANDLE h1 = Open(1), h2 = Open(2);
    ASSERT_EQ(Create(h1, Data(true, false, "on key 1")), CKR_OK);
    ASSERT_EQ(Create(h2, Data(true, false, "on key 2")), CKR_OK);
    ASSERT_EQ(Create(h2, Data(false, false, "session of 2")), CKR_OK);
    EXPECT_EQ(Find(h1).size(), 1u);
    EXPECT_EQ(Find(h2).size(), 2u);
    // Left active on purpose, so that the key is pulled out in the middle of a search. No final
    // call follows, because the session itself is gone by then.
    ASSERT_EQ(C_FindObjectsInit(h1, nullptr, 0), CKR_OK);
    fake::Pull(1);
    CK_ULONG n = 0;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK); // the removal arrives
    CK_OBJECT_HANDLE found[2];
    // The lost session is reported ahead of the search state: the handle is invalid, rather than
    // the operation being uninitialised. The session on slot 2 keeps both its objects.
    EXPECT_EQ(C_FindObjects(h1, found, 2, &n), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_FindObjectsInit(h1, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Find(h2).size(), 2u);
    // Plugged in again: the token object is there, the session ones are not.
    fake::Plug(1);
    // C_GetSlotList overwrites count with the number of slots it found, so the capacity has to be
    // set again before each call.
    count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    // The old handle h1 does not come back with the key, so a new session is opened to look for
    // "on key 1".
    EXPECT_EQ(Find(Open(1)).size(), 1u);
}

TEST_F(ObjectTest, SearchFailsWhenTheKeyGoesAwayDuringIt)
{
    // The key going away at any slot call of a search: the search fails,
    // or it finds every object; it never succeeds with some missing. An
    // object whose stored data does not parse is still left out.
    Start();
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
    ASSERT_EQ(Create(h, Data(true, false, "first")), CKR_OK);
    ASSERT_EQ(Create(h, Data(true, true, "second")), CKR_OK);
    // Unlike Find, this tolerates failure: it stops at the first error and returns it, with the
    // number of objects found so far. The final call is made on every path, otherwise the next
    // init would be refused as already active.
    const auto search = [&](size_t *found) {
        CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
        *found = 0;
        CK_OBJECT_HANDLE one[4];
        for (CK_ULONG n = 1; rv == CKR_OK && n;) {
            rv = C_FindObjects(h, one, 4, &n);
            *found += rv == CKR_OK ? n : 0;
        }
        C_FindObjectsFinal(h);
        return rv;
    };
    size_t found = 0;
    fake::FailAt(0);
    ASSERT_EQ(search(&found), CKR_OK);
    ASSERT_EQ(found, 2u);
    // The undisturbed run tells how many slot calls a search makes, which is the upper bound for k
    // below. If it were 0 the loops would run no search and the test would pass without checking
    // anything, hence the assertion.
    const long calls = fake::Counted();
    ASSERT_GT(calls, 0);
    const struct {
        u32 code;
        const char *meaning;
    } gone[] = {{0xE0601001u, "device gone"},
                {0xE0601008u, "transport failure"},
                {0xE0603000u, "slot gone"},
                {0xE061FFFFu, "no secure-messaging session"}};
    for (const auto &g : gone)
        for (long k = 1; k <= calls; ++k) {
            SCOPED_TRACE(std::string(g.meaning) + ", failing call " + std::to_string(k) + " of " +
                         std::to_string(calls));
            fake::FailAt(k, g.code);
            const CK_RV rv = search(&found);
            // Success is allowed, but just with both objects. An error passes with any count, as
            // the caller then knows the list is incomplete.
            EXPECT_TRUE(rv != CKR_OK || found == 2u) << found;
        }
    // Switches the injected failure off, so that it cannot hit slot calls made after the loops.
    fake::FailAt(0);
}

TEST_F(ObjectTest, TokenObjectsByState)
{
    Start();
    const CK_SESSION_HANDLE rw = Open();
    ASSERT_EQ(Login(rw, CKU_USER, "12345678"), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Create(rw, Data(true, false, "public"), &pub), CKR_OK);
    ASSERT_EQ(Create(rw, Data(true, true, "private"), &priv), CKR_OK);
    EXPECT_EQ(pub >> 28, 0u);
    EXPECT_EQ(Find(rw).size(), 2u);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    // Before the login the private token object is not there for anyone.
    EXPECT_EQ(Find(rw), std::vector<CK_OBJECT_HANDLE>{pub});
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(rw, priv, &a, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_DestroyObject(rw, priv), CKR_USER_NOT_LOGGED_IN);
    const CK_SESSION_HANDLE ro = Open(1, CKF_SERIAL_SESSION);
    EXPECT_EQ(C_DestroyObject(ro, pub), CKR_SESSION_READ_ONLY);
    Tmpl label;
    label.Str(CKA_LABEL, "renamed");
    EXPECT_EQ(C_SetAttributeValue(ro, pub, label.data(), label.size()), CKR_SESSION_READ_ONLY);
    // The session is logged out here, yet may change the object: it is read-write and the object
    // is public.
    ASSERT_EQ(C_SetAttributeValue(rw, pub, label.data(), label.size()), CKR_OK);
    // Written again under its handle.
    EXPECT_EQ(Find(rw, label), std::vector<CK_OBJECT_HANDLE>{pub});
    // A copy into the session with a changed label.
    Tmpl copyTo;
    // CKA_TOKEN false turns the copy of a token object into a session object. It is the first one
    // on this slot, so its handle is 0x80000001.
    copyTo.Bool(CKA_TOKEN, false).Str(CKA_LABEL, "copy");
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(C_CopyObject(rw, pub, copyTo.data(), copyTo.size(), &copy), CKR_OK);
    EXPECT_EQ(copy, 0x80000001u);
    Tmpl value;
    value.Str(CKA_VALUE, "value of public");
    // Renaming the original left its value alone and the copy took that value over, so a search by
    // value finds both, whatever their labels.
    EXPECT_EQ(Find(rw, value).size(), 2u);
    Tmpl badCopy;
    badCopy.Ulong(CKA_CLASS, CKO_CERTIFICATE);
    // The class cannot be changed by a copy. The refused call must also leave the variable copy as
    // it was, since the last check compares against it.
    EXPECT_EQ(C_CopyObject(rw, pub, badCopy.data(), badCopy.size(), &copy),
              CKR_ATTRIBUTE_READ_ONLY);
    // Needed to destroy the private object, which was refused above while logged out.
    ASSERT_EQ(Login(rw, CKU_USER, "12345678"), CKR_OK);
    ASSERT_EQ(C_DestroyObject(rw, priv), CKR_OK);
    ASSERT_EQ(C_DestroyObject(rw, pub), CKR_OK);
    // The session copy does not depend on its source and outlives it.
    EXPECT_EQ(Find(rw), std::vector<CK_OBJECT_HANDLE>{copy});
}

} // namespace
