// Stands in for the crash reporter: records its arguments beside the hand-over file it was given.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string handOver = argc > 1 ? argv[1] : "";
    if (handOver.empty()) {
        return 1;
    }
    FILE* out = std::fopen((handOver + ".reporter").c_str(), "w");
    if (out == nullptr) {
        return 1;
    }
    std::fprintf(out, "argc=%d\n", argc);
    for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "arg%d=%s\n", i, argv[i]);
    }
    std::fclose(out);
    return 0;
}
