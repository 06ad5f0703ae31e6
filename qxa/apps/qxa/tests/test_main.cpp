/*
 * Starts gtest and the wxWidgets library, then runs every test. Returns 1 if wxWidgets fails to
 * start.
 */
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Must stay alive while the tests run, since they use wx strings and apps.
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    return RUN_ALL_TESTS();
}
