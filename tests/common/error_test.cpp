#include "veltor/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltor {
namespace {

TEST(Error, ContextChainRendersOutermostFirst) {
    const Error root("connection refused");
    const Error chain = root.context("could not reach signalling server").context("host task stopped");

    EXPECT_EQ(chain.full(), "host task stopped: could not reach signalling server: connection refused");
    EXPECT_EQ(chain.message(), "host task stopped");
    ASSERT_NE(chain.cause(), nullptr);
    EXPECT_EQ(chain.cause()->full(), "could not reach signalling server: connection refused");
    EXPECT_EQ(root.full(), "connection refused") << "wrapping leaves the inner error as it was";
    EXPECT_EQ(root.cause(), nullptr);
}

TEST(Error, ACodeNamesTheKindOfFailureThroughEveryContext) {
    const Error plain("connection refused");
    EXPECT_EQ(plain.code(), "") << "no code unless one is given";

    const Error coded = Error("no display :9").with_code("NotSupported");
    const Error described = coded.context("could not start screen capture").context("screenshot failed");
    EXPECT_EQ(coded.code(), "NotSupported");
    EXPECT_EQ(described.code(), "NotSupported");
    EXPECT_EQ(described.full(), "screenshot failed: could not start screen capture: no display :9")
        << "the code is not part of the text";
    EXPECT_EQ(described.cause()->cause()->code(), "NotSupported");

    const Error recoded = described.with_code("Other");
    EXPECT_EQ(recoded.code(), "Other");
    EXPECT_EQ(described.code(), "NotSupported") << "with_code on a copy leaves the original";
    EXPECT_EQ(recoded.full(), described.full());
}

TEST(Result, HoldsEitherValueOrError) {
    Result<std::string> value(std::string("abc"));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "abc");
    EXPECT_EQ(std::move(value).value(), "abc");

    const Result<std::string> failed(Error("no such file").context("reading password"));
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.error().full(), "reading password: no such file");
}

TEST(Status, DefaultIsSuccess) {
    EXPECT_TRUE(Status().ok());
    const Status failed = Error("disk full");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "disk full");
}

}  // namespace
}  // namespace veltor
