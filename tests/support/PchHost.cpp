// Owns the precompiled header the test programs of one kind share; never run.
int main()
{
    return 0;
}
