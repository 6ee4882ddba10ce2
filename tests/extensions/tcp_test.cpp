#include <gtest/gtest.h>
TEST(Tcp, Placeholder) {}
