// A termination tool that costs nothing, for timing freeport's own part.
int main() {
    return 0;
}
