// Defaults the sanitizers read at start-up in every test binary. Qt's offscreen platform plugin keeps its
// screen objects past the application object's end; whole stacks are needed to see the plugin's frames
// under Qt's own.
extern "C" {
const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\nleak:QOffscreenIntegration\nleak:libfontconfig.so\n";
}
}
