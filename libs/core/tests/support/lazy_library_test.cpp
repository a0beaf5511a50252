#include "pelso/support/error.hpp"
#include "support/lazy_library.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Stubs generated from tests' own symbol files (see tests/CMakeLists.txt): the probe library exists, built
// beside the test; the absent one does not.
extern "C" {
double pelso_lazy_probe_mix(int a, double b, long c, double d, int count, ...);
int pelso_lazy_probe_negate(int value);
int pelso_lazy_probe_not_in_library(void);
int pelso_lazy_absent_function(int);
void pelso_lazy_probe_late_set(int value);
int pelso_lazy_probe_late_get(void);
extern PelsoLazyLibrary pelso_lazy_library_probe;
extern PelsoLazyLibrary pelso_lazy_library_absent;
}

namespace pelso {
namespace {

TEST(LazyLibrary, FirstCallsFromManyThreadsBindAndKeepEveryArgument) {
    // Several threads race to bind the same function; each call must see its own arguments intact.
    std::vector<double> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { results[t] = pelso_lazy_probe_mix(t, 0.5, 100L * t, 0.25, 3, 1.0, 2.0, 4.0); });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_DOUBLE_EQ(results[t], t + 0.5 + 100.0 * t + 0.25 + 7.0) << t;
    // Bound now: the second call goes straight to the library.
    EXPECT_DOUBLE_EQ(pelso_lazy_probe_mix(1, 2.0, 3, 4.0, 0), 10.0);
    EXPECT_EQ(pelso_lazy_probe_negate(42), -42);
}

TEST(LazyLibrary, MissingLibraryFailsTheCallWithTheReason) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            pelso_lazy_absent_function(1);
            FAIL() << "the call of a function of a missing library returned";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::io);
            EXPECT_EQ(e.chain().front().rfind("could not open libpelso-lazy-absent.so.1: ", 0), 0u) << e.chain().front();
        }
    }
}

TEST(LazyLibrary, FunctionMissingFromAnOpenedLibraryFailsTheCall) {
    try {
        pelso_lazy_probe_not_in_library();
        FAIL() << "the call of a missing function returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::io);
        EXPECT_NE(e.chain().front().find(" has no function pelso_lazy_probe_not_in_library"), std::string::npos)
            << e.chain().front();
    }
    // The library itself stays usable.
    EXPECT_EQ(pelso_lazy_probe_negate(-7), 7);
}

TEST(LazyLibrary, ACleanUpBeforeTheLibraryIsOpenReturnsWithoutOpeningIt) {
    pelso_lazy_probe_late_set(5);  // marked if-open: the library is not open yet, so nothing runs
    EXPECT_EQ(pelso_lazy_probe_late_get(), 0);
    pelso_lazy_probe_late_set(5);  // open now: it runs
    EXPECT_EQ(pelso_lazy_probe_late_get(), 5);
}

TEST(LazyLibrary, AVariableIsFoundInTheLibraryWhichItOpens) {
    // Its own record: whether the other tests opened the library first does not matter.
    auto* answer = static_cast<int*>(lazy_variable(pelso_lazy_library_probe, "pelso_lazy_probe_answer"));
    EXPECT_EQ(*answer, 41);
    EXPECT_NE(pelso_lazy_library_probe.handle, nullptr);
    EXPECT_EQ(lazy_variable(pelso_lazy_library_probe, "pelso_lazy_probe_answer"), answer);

    const std::vector<std::pair<PelsoLazyLibrary*, std::string>> failures = {
        {&pelso_lazy_library_probe, " has no variable pelso_lazy_probe_question"},
        {&pelso_lazy_library_absent, "could not open libpelso-lazy-absent.so.1: "}};
    for (const auto& [library, message] : failures) {
        try {
            lazy_variable(*library, library == &pelso_lazy_library_absent ? "anything" : "pelso_lazy_probe_question");
            FAIL() << "a missing variable was found: " << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::io);
            EXPECT_NE(e.chain().front().find(message), std::string::npos) << e.chain().front();
        }
    }
}

}  // namespace
}  // namespace pelso
