# Every source file of the program, listed by hand so that a file is built because it is
# named here, not because it lies in a folder. Paths are relative to the checkout's root;
# pixmuter_sources(<var> <list>) gives them as absolute paths for builds made elsewhere
# (tests/fuzz, bench).
include_guard(GLOBAL)
get_filename_component(PIXMUTER_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The engine: decoding, encoding and writing one file. No display; one thread of its own
# (imaging/StreamedJpeg.cpp), inside a conversion.
set(PIXMUTER_ENGINE_SOURCES
  imaging/Exif.cpp
  imaging/FileIO.cpp
  imaging/Image.cpp
  imaging/ImageHelper.cpp
  imaging/MemoryBudget.cpp
  imaging/Metadata.cpp
  imaging/Path.cpp
  imaging/PixelConvert.cpp
  imaging/Registry.cpp
  imaging/Resample.cpp
  imaging/StreamedBmp.cpp
  imaging/StreamedJpeg.cpp
  imaging/codecs/bmp.cpp
  imaging/codecs/gif.cpp
  imaging/codecs/heif.cpp
  imaging/codecs/ico.cpp
  imaging/codecs/jpeg.cpp
  imaging/codecs/jxl.cpp
  imaging/codecs/png_read.cpp
  imaging/codecs/png_write.cpp
  imaging/codecs/TiffExif.cpp
  imaging/codecs/tiff_read.cpp
  imaging/codecs/tiff_write.cpp
  imaging/codecs/TiffStreams.cpp
  imaging/codecs/webp.cpp
  imaging/codecs/wmp.cpp
  lang/IniFile.cpp
)

# Conversions in worker processes, between the batch and the engine: the pool of workers,
# their sandbox and limits, the memory they share, and the pool memory is taken from.
set(PIXMUTER_WORKER_SOURCES
  workers/ForkServer.cpp
  workers/Isolation.cpp
  workers/MemoryPool.cpp
  workers/Protocol.cpp
  workers/Sandbox.cpp
  workers/Service.cpp
  workers/SharedMemory.cpp
  workers/WorkerProcess.cpp
)

# The batch of dropped files: the window's and the CLI's.
set(PIXMUTER_BATCH_SOURCES
  batch/BatchModel.cpp
  batch/BatchOptions.cpp
  batch/Claims.cpp
  batch/FolderContents.cpp
  batch/SourceFiles.cpp
  batch/StandardStreams.cpp
)

# The window program, apart from its main().
set(PIXMUTER_WINDOW_SOURCES
  about/AboutFrm.cpp about/AboutFrm.h
  app/MainFrm.cpp app/MainFrm.h
  app/OptionsDlg.cpp app/OptionsDlg.h
  app/ResultGrid.cpp app/ResultGrid.h
  lang/LangHelper.cpp lang/LangHelper.h
  resources/pixmuter.qrc
)

function(pixmuter_sources out)
  set(paths)
  foreach(list IN LISTS ARGN)
    foreach(file IN LISTS ${list})
      list(APPEND paths "${PIXMUTER_ROOT}/${file}")
    endforeach()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
