// Process entry point: start-up and shutdown of the engine.
int main() { return 0; }
