// The COM layer: GUID text, apartments, the global interface table across
// threads, creation through the registry, dispatch event sinks with
// connection points, and the registrar's scripts.
#include "platform/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com_events.h"
#include "platform/com_registrar.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace xel::platform {
namespace {

TEST(ComGuid, TextFormsAndMalformedText) {
  constexpr GUID kGuid = MakeGuid("8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326");
  // GuidToString writes uppercase hex inside braces, while GuidFromString below accepts lowercase
  // as well.
  EXPECT_EQ(GuidToString(kGuid), u"{8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}");
  GUID parsed;
  ASSERT_TRUE(GuidFromString(u"{8658a40a-ffc6-4cd8-9b94-fdb8cf2a0326}", &parsed));
  EXPECT_EQ(parsed, kGuid);
  EXPECT_EQ(IID_IUnknown, MakeGuid("00000000-0000-0000-C000-000000000046"));

  const char16_t* malformed[] = {
      u"",
      u"8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326",              // no braces
      u"{8658A40A-FFC6-4CD8-9B94-FDB8CF2A032}",             // a digit short
      u"{8658A40A-FFC6-4CD8-9B94-FDB8CF2A03260}",           // a digit long
      u"{8658A40A-FFC6-4CD89B94-FDB8CF2A03266}",            // a dash moved
      u"{8658A40G-FFC6-4CD8-9B94-FDB8CF2A0326}",            // not hex
      u"{8658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}x",           // trailing text
      u"{+658A40A-FFC6-4CD8-9B94-FDB8CF2A0326}",            // a sign
      u"{8658A40A-FFC6-4CD8-9B94-FDB8CF2A03\u0663\u0666}",  // non-ASCII digits
  };
  // Both parsers start from kGuid so any write shows. On malformed text GuidFromString fails and
  // leaves its output as it was. CLSIDFromString returns CO_E_CLASSSTRING and sets its output to
  // GUID_NULL.
  for (const char16_t* text : malformed) {
    GUID untouched = kGuid;
    EXPECT_FALSE(GuidFromString(text, &untouched)) << Narrow(text);
    EXPECT_EQ(untouched, kGuid);
    CLSID clsid = kGuid;
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << Narrow(text);
    EXPECT_EQ(clsid, GUID_NULL);
  }
}

// Each case runs on a thread of its own, which starts outside any apartment.
template <class F>
void OnNewThread(F f) {
  // Joining at once keeps the cases in sequence, and expectation failures inside f are still
  // recorded against the running test.
  std::thread thread(f);
  thread.join();
}

TEST(ComApartments, InitialisationAnswersFollowTheThreadsApartment) {
  OnNewThread([] {
    // Apartment-threaded S_OK opens one initialisation and the repeat returns S_FALSE but opens a
    // second. A refused multithreaded request is not counted, so it takes two CoUninitialize calls
    // before the thread may switch.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
        << "one initialisation is still open";
    CoUninitialize();
    // After leaving, the thread may join the multithreaded apartment. The refused
    // apartment-threaded call that follows is not counted either, so of the three CoUninitialize
    // calls two balance and one is extra.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "the apartment was left";
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many does nothing
    // The extra CoUninitialize did no harm: a fresh initialisation still succeeds.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    int reserved = 0;
    // A non-null reserved pointer is refused.
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  });
  // Another thread's apartment is its own.
  OnNewThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The outer thread's multithreaded apartment does not extend to a thread it starts. There the
    // table cannot be created, and that thread is free to choose an apartment-threaded one.
    std::thread other([] {
      void* git = nullptr;
      EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IGlobalInterfaceTable, &git),
                CO_E_NOTINITIALIZED);
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      CoUninitialize();
    });
    other.join();
    CoUninitialize();
  });
}

TEST(ComApartments, TheThreadLocaleIsSavedSetAndRestoredPerThread) {
  OnNewThread([] {
    const LCID initial = GetThreadLocale();
    // A new thread starts with the user's default UI language as its locale. The nested thread
    // shows that a change on one thread does not reach a thread started later.
    EXPECT_EQ(initial, GetUserDefaultUILanguage());
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
    OnNewThread([initial] { EXPECT_EQ(GetThreadLocale(), initial); });
    SetThreadLocale(initial);
    EXPECT_EQ(GetThreadLocale(), initial);
  });
}

// An object that counts its references atomically, for use from any thread.
class Counted final : public IDispatch {
 public:
  // Only IUnknown and IDispatch are answered. A success adds a reference; a refusal nulls the
  // output.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  // Release never deletes, so a count reaching zero only lets References report that every
  // reference taken was given back.
  ULONG Release() override { return refs_.Drop(); }  // owned by the test
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const char16_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  ULONG References() const { return refs_.Value(); }

 private:
  RefCount refs_;
};

// Creates a fresh table handle. The call expects an initialised apartment on the calling thread,
// which is why every thread initialises before using it.
ComPtr<IGlobalInterfaceTable> Git() {
  ComPtr<IGlobalInterfaceTable> git;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IGlobalInterfaceTable, git.PutVoid()),
            S_OK);
  return git;
}

TEST(ComGlobalInterfaceTable, RegisterOnOneThreadGetAndRevokeOnAnother) {
  constexpr int kObjects = 64;
  // The vector is never resized, so the addresses registered in the table stay valid for the whole
  // test.
  std::vector<Counted> objects(kObjects);
  std::vector<DWORD> cookies(kObjects, 0);

  // Registration runs on a thread that then releases its table and leaves its apartment. Each
  // object must still hold exactly one reference afterwards, the table's.
  OnNewThread([&] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IGlobalInterfaceTable> git = Git();
    for (int i = 0; i < kObjects; ++i) {
      ASSERT_EQ(git->RegisterInterfaceInGlobal(&objects[i], IID_IDispatch, &cookies[i]), S_OK);
      EXPECT_NE(cookies[i], 0u);
    }
    git.Reset();
    CoUninitialize();
  });
  for (const Counted& object : objects) EXPECT_EQ(object.References(), 1u);

  // Two threads fetch and revoke half each while a third registers and
  // revokes objects of its own.
  std::atomic<bool> failed{false};
  // churn is registered and revoked 200 times under IID_IUnknown while the other two threads work,
  // so the table changes concurrently.
  Counted churn;
  // Each thread checks that the fetched pointer is the registered object, revokes the cookie, then
  // expects that cookie to fetch E_INVALIDARG. failed is atomic because three threads may set it,
  // and it is read only after all joins.
  auto fetchAndRevoke = [&](int from, int to) {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) failed = true;
    ComPtr<IGlobalInterfaceTable> git = Git();
    for (int i = from; i < to; ++i) {
      ComPtr<IDispatch> fetched;
      if (git->GetInterfaceFromGlobal(cookies[i], IID_IDispatch, fetched.PutVoid()) != S_OK ||
          fetched.Get() != &objects[i]) {
        failed = true;
      }
      if (git->RevokeInterfaceFromGlobal(cookies[i]) != S_OK) failed = true;
      if (git->GetInterfaceFromGlobal(cookies[i], IID_IDispatch, fetched.PutVoid()) !=
          E_INVALIDARG) {
        failed = true;
      }
    }
    CoUninitialize();
  };
  // With 64 objects, a takes cookies 0 to 31 and b takes 32 to 63.
  std::thread a(fetchAndRevoke, 0, kObjects / 2);
  std::thread b(fetchAndRevoke, kObjects / 2, kObjects);
  std::thread c([&] {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) failed = true;
    ComPtr<IGlobalInterfaceTable> git = Git();
    for (int i = 0; i < 200; ++i) {
      DWORD cookie = 0;
      if (git->RegisterInterfaceInGlobal(&churn, IID_IUnknown, &cookie) != S_OK ||
          git->RevokeInterfaceFromGlobal(cookie) != S_OK) {
        failed = true;
      }
    }
    CoUninitialize();
  });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(failed);
  // Zero counts mean each revoke released the table's reference and each fetched pointer released
  // its own.
  for (const Counted& object : objects) EXPECT_EQ(object.References(), 0u) << "all revoked";
  EXPECT_EQ(churn.References(), 0u);
}

TEST(ComGlobalInterfaceTable, Refusals) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ComPtr<IGlobalInterfaceTable> git = Git();
  Counted object;
  // The cookie starts at 7 so the test sees that a failed registration writes 0.
  DWORD cookie = 7;
  // Counted refuses IClassFactory in QueryInterface, so registration under that interface fails.
  EXPECT_EQ(git->RegisterInterfaceInGlobal(&object, IID_IClassFactory, &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(git->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
  // A cookie that was never issued is refused.
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(0x12345), E_INVALIDARG);
  ASSERT_EQ(git->RegisterInterfaceInGlobal(&object, IID_IDispatch, &cookie), S_OK);
  void* raw = nullptr;
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IClassFactory, &raw), E_NOINTERFACE);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG) << "revoked once only";
  // The fetch refused with E_NOINTERFACE left no reference behind.
  EXPECT_EQ(object.References(), 0u);
  // The table is released before the apartment is left.
  git.Reset();
  CoUninitialize();
}

TEST(ComCreation, ClassesAreFoundThroughTheRegistry) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  constexpr CLSID kClass = MakeGuid("0F0E0D0C-0B0A-0908-0706-050403020100");
  const std::u16string server = u"CLSID\\" + GuidToString(kClass) + u"\\InprocServer32";
  // raw starts non-null so the test sees that a failed creation writes null.
  void* raw = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &raw),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_INVALIDARG);

  // Registered for the user, with a library that is not there.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, u"Software\\Classes\\" + server, u"",
                         u"/nonexistent/libNothing.so"),
            ERROR_SUCCESS);
  // The class is now found under HKEY_CURRENT_USER's Software\Classes. Loading the absent library
  // fails with ERROR_MOD_NOT_FOUND wrapped as an HRESULT.
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &raw),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &raw),
            REGDB_E_CLASSNOTREG)
      << "only in-process servers exist";

  // The built-in table refuses aggregation.
  Counted outer;
  // A non-null outer object asks for aggregation, which the built-in table refuses.
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, &outer, CLSCTX_INPROC_SERVER,
                             IID_IGlobalInterfaceTable, &raw),
            CLASS_E_NOAGGREGATION);
  CoUninitialize();
}

// ---------------------------------------------------------------------------
// Event sinks and connection points

struct Received {
  // These fields record how many handler calls arrived and the arguments of the latest one.
  int calls = 0;
  IDispatch* dispatch = nullptr;
  VARIANT* reference = nullptr;
  std::int32_t number = 0;
};

// Handlers receive arguments in the order the table declares them, first parameter first: a
// dispatch pointer, then a by-reference variant.
void OnTwo(void* owner, VARIANT* arguments) {
  auto* received = static_cast<Received*>(owner);
  ++received->calls;
  received->dispatch = arguments[0].pdispVal;
  received->reference = arguments[1].pvarVal;
}

void OnNumber(void* owner, VARIANT* arguments) {
  auto* received = static_cast<Received*>(owner);
  ++received->calls;
  received->number = arguments[0].lVal;
}

constexpr IID kEvents = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr VARTYPE kTwo[] = {VT_DISPATCH, VT_BYREF | VT_VARIANT};
constexpr VARTYPE kNumber[] = {VT_I4};
// Each entry gives a sink number, the dispatch id, the argument types, their count and the
// handler. A sink created with number 1 does not call the id 12 entry, whose first field is 2.
constexpr EventEntry kTable[] = {
    {1, 10, kTwo, 2, &OnTwo},
    {1, 11, kNumber, 1, &OnNumber},
    {2, 12, kNumber, 1, &OnNumber},
    {},
};

class Source final : public IConnectionPointContainer {
 public:
  Source() {
    // The AddRef after Attach is the one reference point_ holds while Source lives.
    point_.Attach(new ConnectionPoint(kEvents));
    point_->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Source lives on the test's stack, so its reference counting does nothing and QueryInterface
  // need not add a reference.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // Only kEvents has a point. The output is nulled first so a refusal leaves nothing, and a
  // returned point carries a reference for the caller.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    *point = nullptr;
    if (riid != kEvents) return CONNECT_E_NOCONNECTION;
    *point = point_.Get();
    point_->AddRef();
    return S_OK;
  }
  ConnectionPoint& Point() { return *point_.Get(); }

 private:
  ComPtr<ConnectionPoint> point_;
};

TEST(ComEvents, SinksConvertArgumentsByTheirTable) {
  Source source;
  Received received;
  // The sink has number 1 and interface kEvents. It reports 0xFEFEFEFE as its cookie whenever it
  // is not connected.
  DispEventSink sink(1, kEvents, kTable, &received);
  EXPECT_FALSE(sink.Connected());
  EXPECT_EQ(sink.Cookie(), 0xFEFEFEFEu);
  ASSERT_EQ(sink.Advise(&source), S_OK);
  EXPECT_TRUE(sink.Connected());

  Counted browser;
  VARIANT url = VARIANT::FromBstr(u"https://example.com/");
  // Fire takes its list first parameter first. The handler sees the very pointers passed: the
  // browser object and the address of url.
  ASSERT_EQ(source.Point().Fire(10, {VARIANT::FromDispatch(&browser), VARIANT::RefToVariant(&url)}),
            S_OK);
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.dispatch, &browser);
  EXPECT_EQ(received.reference, &url);

  struct Case {
    const char* what;
    DISPID id;
    std::vector<VARIANT> arguments;
    HRESULT expected;
    int calls;  // handler calls it adds
  };
  VARIANT big;
  big.vt = VT_UI4;
  // Conversion must refuse this value rather than reinterpret its bits as -1.
  big.lVal = -1;  // 0xFFFFFFFF does not fit in VT_I4
  VARIANT small;
  small.vt = VT_I2;
  small.lVal = -5;
  {
    // Only the I2 case reaches OnNumber successfully, so received.number ends at -5. A wrong
    // argument count or type returns an error without a call. An id with no entry for this sink
    // returns S_OK and calls nothing.
    const Case cases[] = {
        {"an I2 widens to I4", 11, {small}, S_OK, 1},
        {"an UI4 too large for I4", 11, {big}, DISP_E_TYPEMISMATCH, 0},
        {"text for a number", 11, {VARIANT::FromBstr(u"5")}, DISP_E_TYPEMISMATCH, 0},
        {"IUnknown becomes IDispatch", 10, {VARIANT::FromUnknown(&browser), url}, S_OK, 1},
        {"too many", 11, {VARIANT::FromI4(1), VARIANT::FromI4(2)}, DISP_E_BADPARAMCOUNT, 0},
        {"none", 10, {}, DISP_E_BADPARAMCOUNT, 0},
        {"not in the table", 99, {VARIANT::FromI4(1)}, S_OK, 0},
        {"another sink's entry", 12, {VARIANT::FromI4(1)}, S_OK, 0},
    };
    for (const Case& c : cases) {
      const int before = received.calls;
      EXPECT_EQ(source.Point().Fire(c.id, c.arguments), c.expected) << c.what;
      EXPECT_EQ(received.calls - before, c.calls) << c.what;
    }
  }
  EXPECT_EQ(received.number, -5);

  // The position of a mismatching argument, as DISPPARAMS counts it.
  VARIANT arguments[2] = {url, url};  // last first: URL, then pDisp as text
  DISPPARAMS params{arguments, nullptr, 2, 0};
  // argError starts at 99 so its write shows. DISPPARAMS holds arguments last first, so index 1 is
  // the first parameter, pDisp, given here as text and refused.
  UINT argError = 99;
  EXPECT_EQ(sink.Invoke(10, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argError),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 1u);
  DISPID named = 0;
  // A single named argument is enough for DISP_E_NONAMEDARGS.
  DISPPARAMS withNames{arguments, &named, 1, 1};
  EXPECT_EQ(sink.Invoke(11, GUID_NULL, 0, DISPATCH_METHOD, &withNames, nullptr, nullptr, nullptr),
            DISP_E_NONAMEDARGS);

  EXPECT_EQ(sink.Unadvise(&source), S_OK);
  // Unadvise returns the cookie to 0xFEFEFEFE and leaves the point with no connections, so a
  // second Unadvise finds nothing.
  EXPECT_EQ(sink.Cookie(), 0xFEFEFEFEu);
  EXPECT_EQ(source.Point().ConnectionCount(), 0u);
  EXPECT_EQ(sink.Unadvise(&source), CONNECT_E_NOCONNECTION);
  // Every reference taken on browser while converting and delivering arguments was released.
  EXPECT_EQ(browser.References(), 0u);
}

TEST(ComEvents, ConnectionPointCookies) {
  ComPtr<ConnectionPoint> point;
  point.Attach(new ConnectionPoint(kEvents));
  point->AddRef();
  Received received;
  DispEventSink first(1, kEvents, kTable, &received);
  // Both sinks share received and the same table, so each Fire reaches each connected sink.
  DispEventSink second(1, kEvents, kTable, &received);
  DispEventSink wrong(1, IID_IClassFactory, kTable, &received);
  DWORD a = 0;
  DWORD b = 0;
  ASSERT_EQ(point->Advise(&first, &a), S_OK);
  ASSERT_EQ(point->Advise(&second, &b), S_OK);
  EXPECT_NE(a, b);
  // c starts at 5 so the test sees that a refused Advise writes 0. A sink for another interface
  // cannot connect.
  DWORD c = 5;
  EXPECT_EQ(point->Advise(&wrong, &c), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(point->Fire(11, {VARIANT::FromI4(3)}), S_OK);
  // Two connected sinks with one shared counter: one Fire adds two calls.
  EXPECT_EQ(received.calls, 2);
  EXPECT_EQ(point->Unadvise(a), S_OK);
  EXPECT_EQ(point->Unadvise(a), CONNECT_E_NOCONNECTION);
  // 0xFEFEFEFE, the cookie an unconnected sink reports, never names a connection.
  EXPECT_EQ(point->Unadvise(0xFEFEFEFE), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Fire(11, {VARIANT::FromI4(3)}), S_OK);
  // With a removed only the second sink is called, so the count goes from 2 to 3.
  EXPECT_EQ(received.calls, 3);
  EXPECT_EQ(point->Unadvise(b), S_OK);
}

// ---------------------------------------------------------------------------
// The registrar

std::optional<std::u16string> Text(HKEY root, const std::u16string& key,
                                   const std::u16string& name = u"") {
  RegValue value;
  // Only REG_SZ values count as text; a missing value or any other type gives nullopt.
  if (RegGetValue(root, key, name, &value) != ERROR_SUCCESS || value.type != REG_SZ) {
    return std::nullopt;
  }
  // Registry data is kept as little-endian UTF-16 bytes and decoded back here.
  return BytesLEToUtf16(value.data.data(), value.data.size());
}

bool Exists(HKEY root, const std::u16string& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

// HKCR lands under HKLM's SOFTWARE\Classes, or HKCU's Software\Classes per user. A doubled quote
// stands for one quote, %NAME% is replaced whatever its case, and %% gives a literal %. d writes a
// DWORD and s a string. NoRemove keeps a key on removal, and ForceRemove deletes an existing key
// before writing it.
constexpr char16_t kScript[] =
    uR"(
HKCR
{
	NoRemove Kept
	{
		Plain = s 'it''s %NAME%'
		{
			val Count = d '0x10'
			val 'Spaced Name' = s '100%%'
		}
		ForceRemove Whole = s '%name%'
		{
			'Programmable'
		}
	}
}
HKLM
{
	NoRemove SOFTWARE
	{
		Example { val Flag = d '1' }
	}
}
)";

TEST(ComRegistrar, RegistersAndRemovesAScript) {
  Registrar registrar;
  registrar.AddReplacement(u"Name", u"value");
  // Stale exists before registration so the test can see ForceRemove clear Whole completely first.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Kept\\Whole\\Stale", u"", u"x"),
            ERROR_SUCCESS);
  ASSERT_EQ(registrar.ResourceRegister(kScript), S_OK) << registrar.LastError();

  const std::u16string kept = u"SOFTWARE\\Classes\\Kept";
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kept + u"\\Plain"), u"it's value");
  RegValue count;
  ASSERT_EQ(RegGetValue(HKEY_LOCAL_MACHINE, kept + u"\\Plain", u"Count", &count), ERROR_SUCCESS);
  EXPECT_EQ(count.type, REG_DWORD);
  // d '0x10' is stored as 16 in four little-endian bytes.
  EXPECT_EQ(count.data, (std::vector<BYTE>{0x10, 0, 0, 0}));
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kept + u"\\Plain", u"Spaced Name"), u"100%");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kept + u"\\Whole"), u"value");
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kept + u"\\Whole\\Programmable"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kept + u"\\Whole\\Stale")) << "ForceRemove starts afresh";
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example"));

  // Keys of others under a plain key keep it; ForceRemove takes its key whole.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kept + u"\\Plain\\Foreign", u"", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kept + u"\\Whole\\Foreign", u"", u"x"), ERROR_SUCCESS);
  // Plain survives because it holds a key the script did not write, yet its Count value is
  // removed. Whole goes, foreign subkey included, because of ForceRemove. Kept and SOFTWARE stay
  // because of NoRemove, and Example is removed.
  ASSERT_EQ(registrar.ResourceUnregister(kScript), S_OK) << registrar.LastError();
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kept));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kept + u"\\Plain\\Foreign"));
  EXPECT_FALSE(Text(HKEY_LOCAL_MACHINE, kept + u"\\Plain", u"Count").has_value());
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kept + u"\\Whole"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE"));

  // Removing what is not there is no failure.
  EXPECT_EQ(registrar.ResourceUnregister(kScript), S_OK) << registrar.LastError();
}

TEST(ComRegistrar, PerUserClassesGoToTheUsersHive) {
  Registrar registrar;
  registrar.AddReplacement(u"NAME", u"user");
  // Per user, the HKCR block goes under HKCU, while the HKLM block still writes to the machine
  // hive.
  registrar.SetPerUser(true);
  ASSERT_EQ(registrar.ResourceRegister(kScript), S_OK) << registrar.LastError();
  EXPECT_EQ(Text(HKEY_CURRENT_USER, u"Software\\Classes\\Kept\\Whole"), u"user");
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Kept"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example")) << "HKLM stays the machine's";
  ASSERT_EQ(registrar.ResourceUnregister(kScript), S_OK);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Classes\\Kept\\Whole"));
}

TEST(ComRegistrar, AScriptThatDoesNotParseChangesNothing) {
  // Each begins with a block that would be written, so a registrar that
  // wrote while parsing would leave it behind.
  const std::u16string good = u"HKLM { Written = s 'x' }\n";
  const struct {
    const char* what;
    std::u16string rest;
  } cases[] = {
      {"unclosed block", u"HKLM { A { }"},
      {"a quote inside a word", u"HKLM { 'A = s 'x' }"},
      {"unclosed quote", u"HKLM { A = s 'x }"},
      {"unknown root", u"HKEY_USERS { A }"},
      {"unknown replacement", u"HKLM { A = s '%NOPE%' }"},
      {"unclosed replacement", u"HKLM { A = s '%MODULE' }"},
      {"unknown value type", u"HKLM { A = b '00' }"},
      {"number too large", u"HKLM { A = d '4294967296' }"},
      {"negative number", u"HKLM { A = d '-1' }"},
      {"not a number", u"HKLM { A = d '12ab' }"},
      {"backslash in a name", u"HKLM { 'A\\B' }"},
      {"empty name", u"HKLM { '' }"},
      {"value at the root", u"HKLM { val A = s 'x' }"},
      {"value without data", u"HKLM { A = s"},
      {"stray closing brace", u"HKLM { A } }"},
  };
  for (const auto& c : cases) {
    Registrar registrar;
    // MODULE is defined so the "%MODULE" case fails for its missing closing percent, not for an
    // unknown name.
    registrar.AddReplacement(u"MODULE", u"/m.so");
    // A parse error returns DISP_E_EXCEPTION with a message in LastError. Nothing is written, not
    // even the valid first block, so the script is parsed whole before any change. Removal parses
    // first too and fails the same way; 4294967296 is one past the DWORD range.
    EXPECT_EQ(registrar.ResourceRegister(good + c.rest), DISP_E_EXCEPTION) << c.what;
    EXPECT_FALSE(registrar.LastError().empty()) << c.what;
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Written")) << c.what;
    EXPECT_EQ(registrar.ResourceUnregister(good + c.rest), DISP_E_EXCEPTION) << c.what;
  }
}

}  // namespace
}  // namespace xel::platform
