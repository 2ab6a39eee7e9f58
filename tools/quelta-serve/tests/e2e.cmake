# End-to-end tests through quelta-serve.
