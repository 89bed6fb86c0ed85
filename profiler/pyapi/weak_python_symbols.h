/* Force-included into every source of the library. The library is preloaded into the
 * interpreter with LD_PRELOAD, and a program it starts before start-up removes LD_PRELOAD may
 * inherit it: the library must then load into a process without Python. Function references
 * bind lazily and are never called there; the data objects below would be bound at load time,
 * so they are weak references (null without an interpreter). */
#pragma weak PyCode_Type
#pragma weak PyExc_BaseException
#pragma weak PyExc_Exception
#pragma weak PyExc_KeyError
#pragma weak PyExc_RuntimeError
#pragma weak PyExc_TypeError
#pragma weak PyExc_ValueError
#pragma weak PyExc_OSError
#pragma weak PyExc_ImportError
#pragma weak PyExc_MemoryError
#pragma weak PyExc_SystemError
#pragma weak _Py_NoneStruct
#pragma weak _Py_NotImplementedStruct
#pragma weak _Py_TrueStruct
#pragma weak _Py_FalseStruct
#pragma weak _PyEval_EvalFrameDefault
#pragma weak PyBytes_Type
#pragma weak PyDict_Type
#pragma weak PyList_Type
#pragma weak PyLong_Type
#pragma weak PySet_Type
#pragma weak PyTuple_Type
#pragma weak PyUnicode_Type
#pragma weak PyFloat_Type
#pragma weak PyBool_Type
