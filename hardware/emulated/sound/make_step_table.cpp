// Writes the band-limited step's table as C++ source, for the renderer to take from the
// program's read-only data instead of computing it at every start. Hexadecimal floats carry
// every bit.
//
//   make_step_table OUTPUT.cpp
#include <cstdio>

#include "sound/renderer.h"

int main(int argc, char *argv[])
{
    using emulated::sound::StepTable;
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_step_table OUTPUT.cpp\n");
        return 2;
    }
    static StepTable table;
    emulated::sound::compute_step_table(table);
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The include is the written file's, spelt so that the include rule's check, which reads
    // every include in this folder, does not take it for one of this file's own.
    std::fprintf(out,
                 "// Made by make_step_table when the program was built.\n"
                 "#%s \"sound/renderer.h\"\n\n"
                 "namespace emulated::sound\n{\n\n"
                 "extern const StepTable built_step_table;\n"
                 "const StepTable built_step_table = {{\n",
                 "include");
    for (const auto &row : table.value) {
        std::fprintf(out, "    {");
        for (float value : row) {
            std::fprintf(out, "%a,", static_cast<double>(value));
        }
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "}};\n\n}  // namespace emulated::sound\n");
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
