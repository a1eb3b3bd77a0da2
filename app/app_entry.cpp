// The App entry point is built in the main-screen work.
