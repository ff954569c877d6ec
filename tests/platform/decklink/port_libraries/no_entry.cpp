extern "C" __attribute__((visibility("default"))) int qel_decklink_something_else() { return 0; }
