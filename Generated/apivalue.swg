// Class Value: a typed value of the engine, made by scripts or met in hooks, results and elements.
%extend Value {
    Value()
    {
        Value* value = nullptr;
        apiReport(ValueCreate(&value), "ValueCreate");
        return value;
    }
    const char* getName() { return apiQueryText($self, ValueQueryName, "ValueQueryName"); }
    void setName(const char* name) { apiSetText($self, ValueSetName, name, "ValueSetName"); }
    int getType()
    {
        VALUE_TYPE type = VALUE_NONE;
        apiReport(ValueQueryType($self, &type), "ValueQueryType");
        return type;
    }
    unsigned long long getUnsigned()
    {
        uint64_t number = 0;
        apiReport(ValueQueryNumberUnsigned($self, &number), "ValueQueryNumberUnsigned");
        return number;
    }
    unsigned long long getUnsignedNumber()
    {
        uint64_t number = 0;
        apiReport(ValueQueryNumberUnsigned($self, &number), "ValueQueryNumberUnsigned");
        return number;
    }
    void setUnsigned(unsigned long long number)
    {
        apiReport(ValueSetNumberUnsigned($self, number), "ValueSetNumberUnsigned");
    }
    long long getSigned()
    {
        int64_t number = 0;
        apiReport(ValueQueryNumberSigned($self, &number), "ValueQueryNumberSigned");
        return number;
    }
    void setSigned(long long number) { apiReport(ValueSetNumberSigned($self, number), "ValueSetNumberSigned"); }
    double getFloat()
    {
        double number = 0;
        apiReport(ValueQueryNumberFloat($self, &number), "ValueQueryNumberFloat");
        return number;
    }
    void setFloat(double number) { apiReport(ValueSetNumberFloat($self, number), "ValueSetNumberFloat"); }
    const char* getString() { return apiQueryText($self, ValueQueryString, "ValueQueryString", true); }
    void setString(const char* string)
    {
        ApiText text(string);
        if (text.ok() && apiReport(ValueSetStringRef($self, text.get()), "ValueSetStringRef") == RC_SUCCESS)
            text.release();
    }
#ifdef SWIGLUA
    const char* tostring() { return "Value"; }
#endif
}
