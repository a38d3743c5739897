// Number texts and hexadecimal texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "services/console/number_text.h"

namespace lf {
namespace {
// Checks the text forms of singles, 16-bit integers and 32-bit values against tables of literal
// strings. In numberText the first character is the sign position, a blank for zero and above and
// a minus below zero; hexText has no such position. The three tests are independent and share no
// state.
TEST(NumberText, Singles) {
    struct Case {
        float value;
        const char* text;
    };
    // The fixed form holds while the digits fit in seven places. 0.0001234 takes seven decimals
    // and stays fixed, while 0.00001234 would take eight and becomes 1.234E-05. At the upper end
    // 9999999 is still fixed and 10000000 becomes 1E+07.
    const Case cases[] = {
        {175000.0f, " 175000"},
        {175000.1f, " 175000.1"},  // 175000.09375
        {1325.0f, " 1325"},
        {0.5f, " .5"},
        {-2.5f, "-2.5"},
        {0.0001234f, " .0001234"},
        {0.00001234f, " 1.234E-05"},
        {0.0000001f, " .0000001"},
        {0.00000012f, " 1.2E-07"},
        {9999999.0f, " 9999999"},
        {10000000.0f, " 1E+07"},
        {12345678.0f, " 1.234568E+07"},
        {1193182.625f, " 1193183"},
        {3.14159265f, " 3.141593"},
        {1E+20f, " 1E+20"},
        // Rounding and carries.
        {9999999.5f, " 1E+07"},          // the single is 10000000
        {99999995.0f, " 9.999999E+07"},  // the single is 99999992
        {0.1f, " .1"},                   // 0.100000001490116...
        {2.0f / 3.0f, " .6666667"},
        {-1234567.5f, "-1234568"},       // half away from zero
        {1234567.5f, " 1234568"},
        // Carry out of the first digit: the singles lie just below the power.
        {0.01f, " .01"},                 // 0.009999999776...
        {0.00001f, " .00001"},           // 0.000009999999747...
        {1E+12f, " 1E+12"},              // 999999995904
        // Form boundaries.
        {1500000.0f, " 1500000"},
        {100.0f, " 100"},
        {1.0f, " 1"},
        {-1.0f, "-1"},
        {0.00000001f, " 1E-08"},
        {0.0000001234f, " 1.234E-07"},   // P <= 7 but E = -10
        {-0.00000012f, "-1.2E-07"},
        {FLT_MAX, " 3.402823E+38"},
        {FLT_MIN, " 1.175494E-38"},
        {std::nextafter(0.0f, 1.0f), " 1.401298E-45"},  // smallest subnormal
        {0.0f, " 0"},
        {-0.0f, " 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(numberText(c.value), c.text) << "value " << c.value;
}

TEST(NumberText, IntegersTakeTheFixedForm) {
    struct Case {
        std::int16_t value;
        const char* text;
    };
    // Includes both ends of the int16_t range. Five digits fit the seven of the fixed form, so no
    // exponent can appear.
    const Case cases[] = {{5, " 5"}, {0, " 0"}, {-1, "-1"}, {32767, " 32767"}, {-32768, "-32768"}, {1325, " 1325"}};
    for (const Case& c : cases) EXPECT_EQ(numberText(c.value), c.text) << "value " << c.value;
}

TEST(HexText, UpperCaseTwosComplementWithoutLeadingZeros) {
    EXPECT_EQ(hexText(0), "0");
    // 888 is 3 * 256 + 7 * 16 + 8, hence 378. Negative values show their 32-bit pattern, so -1
    // gives eight F digits.
    EXPECT_EQ(hexText(888), "378");
    EXPECT_EQ(hexText(-1), "FFFFFFFF");
    EXPECT_EQ(hexText(0x7FFFFFFF), "7FFFFFFF");
    EXPECT_EQ(hexText(INT32_MIN), "80000000");
    EXPECT_EQ(hexText(0xABCDE), "ABCDE");
}

}  // namespace
}  // namespace lf
