// The DOS fixtures' command-line numbers (HEAVY, TEMPO): a decimal number of 1 to 65,535, 0 for
// anything else.
#pragma once

inline unsigned long fixture_number(const char *text)
{
    unsigned long value = 0;
    const char *digit = text;
    for (; *digit >= '0' && *digit <= '9' && value <= 65535; digit++) {
        value = value * 10 + (unsigned long)(*digit - '0');
    }
    return *digit == '\0' && value <= 65535 ? value : 0;
}
