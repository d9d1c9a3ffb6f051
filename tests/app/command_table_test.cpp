/*
 * Pins the size of the command table, so adding or dropping a command fails here.
 */
#include <gtest/gtest.h>

#include "app/commands.h"

TEST(CommandTable, HasSeventyCommands) { EXPECT_EQ(kestrin_app::command_table().size(), 70u); }
