// A plug-in that only the shared-library test opens, so that whether it is
// loaded shows whether the test's handles were closed.
extern "C" int kuv_plugin_answer() {
  return 42;
}
