// A small module for the loader's tests: one exported function whose answer shows it was loaded.
extern "C" __attribute__((visibility("default"))) int vw_fixture_answer() { return 42; }
